#include "main/cli.h"

int main(int argc, char** argv) { return kestrov::cmd::Main(argc, argv); }
