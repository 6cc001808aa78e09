/*
 * Starts the service by handing its arguments to ZorvaMain and returning that status.
 */
#include "service/process_entry.h"

int main(int argc, char** argv) { return ZorvaMain(argc, argv); }
