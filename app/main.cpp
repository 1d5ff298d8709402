/*
 * Hands the command line to RunMorvane and returns its exit code.
 */
#include "app/TStartup.h"

int main(int argc, char *argv[])
{
    return RunMorvane(argc, argv);
}
