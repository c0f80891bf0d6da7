// The program's entry: everything happens in tavori_main.
#include "driver.h"

int main(int argc, char** argv) {
  return tavori::tavori_main(argc, argv);
}
