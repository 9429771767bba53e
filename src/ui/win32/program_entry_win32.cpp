// The process's entry function. It is built into the program alone (the toolkit's library and
// the tests leave it out), and holds nothing but the hand-over to the program.
#include <windows.h>

#include "ui/program_entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) { return velmora::RunProgram(showCommand); }
