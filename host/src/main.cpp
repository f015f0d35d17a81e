// nalvo-workspace: the desktop host. Everything happens in run().
#include "lib/run.hpp"

int main() { nalvo::run(); }
