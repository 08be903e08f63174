/* The floor a process start is measured against: a statically linked
   program that writes one line. */
#include <unistd.h>

int main(void) { return write(1, "hello\n", 6) == 6 ? 0 : 1; }
