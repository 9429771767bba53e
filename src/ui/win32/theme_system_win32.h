#pragma once
// The theme's view of Windows: the apps-use-light-theme value, the accent palette and colour
// from the registry and DWM, and the installed font families.
#include "ui/theme.h"

namespace velmora::ui::win32 {

class Win32ThemeSystem final : public ThemeSystem {
public:
    bool ReadSystemDarkMode() override;
    AccentSources ReadAccentSources() override;
    bool IsFontFamilyInstalled(const std::wstring& family) override;
};

// Installs DirectWrite measuring, the Windows theme reader, the picture decoders, the text boxes'
// EDIT control and the file pickers once per process (the window does it on creation; start-up may do it earlier).
void InstallBackend();

}  // namespace velmora::ui::win32
