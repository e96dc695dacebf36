// KRService: start-up, then serve the local protocol until SIGINT or SIGTERM.
#include "service/run.h"

int main() { return service::Run(); }
