// Entry point of the ferni executable.
#include "cmd/entry.h"

int main(int argc, char** argv) { return ferni::cmd::Main(argc, argv); }
