// kvcli: the command-line client of KRService.
#include "cli/cmd/commands.h"

int main(int argc, char** argv) {
    return cmd::Main(argc, argv);
}
