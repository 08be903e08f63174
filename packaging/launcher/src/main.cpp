/*
 * Process entry: passes argc and argv to launcher_main and returns its result as the exit status.
 */
#include "entry/entry.h"

int main(int argc, char** argv) { return vemo::launcher::entry::launcher_main(argc, argv); }
