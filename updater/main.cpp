// Entry point of the update program `updater`.
#include "updater/updater_app.h"

int main(int argc, char** argv) { return updater_main(argc, argv); }
