// ZorvaPass: prints the enciphered form of a password for the configuration.
#include <stdio.h>

#include "base/password_tool.h"

int main(int argc, char** argv) {
  return RunPasswordTool(argc, argv, stdin, stdout, stderr);
}
