/*
 * Passes the program's arguments to unlock_main and exits with its verdict.
 */
#include "unlock.h"

int main(int argc, char** argv) { return vemo::unlock::unlock_main(argc, argv); }
