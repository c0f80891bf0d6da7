#include "driver.h"

int main(int argc, char** argv) {
  tavori::run_tavori(argc, argv);
}
