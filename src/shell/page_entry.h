#pragma once
// One row of the page registry: the page, its navigation label and icon, and its sidebar group.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/vel_page.h"
#include "ui/icons.h"

namespace velmora::shell {

struct PageEntry {
    std::unique_ptr<pages::VelPage> page;
    std::string labelKey;  // "shell.nav." + the page id
    ui::IconId icon = ui::IconId::None;
    bool bottom = false;  // settings and about sit in the group at the sidebar's lower edge
};

}  // namespace velmora::shell
