#pragma once
// The program on top of the toolkit. The toolkit's backend owns the process's entry function (on
// Windows it needs the system's types in its signature) and hands over at once to the program,
// which defines this function; the program itself then never touches a system header.

namespace velmora {

// Runs the program from its start to its end; the process's exit code. `showCommand` is how the
// starter asked the main window to be shown (SW_SHOWNORMAL, SW_SHOWMINNOACTIVE, ...).
int RunProgram(int showCommand);

}  // namespace velmora
