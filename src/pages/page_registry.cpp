/*
 * Creates the main window's pages and pairs each with its label key, icon and sidebar group. The
 * order of the entries in the vector is the order of the pages, and the last argument of Entry
 * puts a page in the bottom group. Only the home page receives services from the caller; the
 * others are constructed without arguments.
 */
#include "pages/page_registry.h"

#include <memory>
#include <utility>

#include "pages/files/files_page.h"
#include "pages/home_page.h"
#include "pages/imaging/imaging_page.h"
#include "pages/partitions/partitions_page.h"
#include "pages/repair/repair_page.h"
#include "shell/about_page.h"
#include "shell/settings_page.h"

namespace velmora::shell {
namespace {

// Takes the page by value and moves it on, so ownership passes from the caller into the entry.
PageEntry Entry(std::unique_ptr<pages::VelPage> page, const char* labelKey, ui::IconId icon, bool bottom) {
    return PageEntry{std::move(page), labelKey, icon, bottom};
}

}  // namespace

std::vector<PageEntry> BuildPages(pages::HomePageServices homeServices) {
    std::vector<PageEntry> entries;
    // `homeServices` is moved from here, so later lines must not read it.
    entries.push_back(Entry(std::make_unique<pages::HomePage>(std::move(homeServices)), "shell.nav.home", ui::IconId::Home, false));
    entries.push_back(Entry(std::make_unique<pages::files::FilesPage>(), "shell.nav.files", ui::IconId::File, false));
    entries.push_back(Entry(std::make_unique<pages::partitions::PartitionsPage>(), "shell.nav.partitions",
                            ui::IconId::PieChart, false));
    entries.push_back(Entry(std::make_unique<pages::repair::RepairPage>(), "shell.nav.repair", ui::IconId::Wrench, false));
    entries.push_back(Entry(std::make_unique<pages::imaging::ImagingPage>(), "shell.nav.imaging", ui::IconId::Disc, false));
    entries.push_back(Entry(std::make_unique<SettingsPage>(), "shell.nav.settings", ui::IconId::Settings, true));
    entries.push_back(Entry(std::make_unique<AboutPage>(), "shell.nav.about", ui::IconId::InfoCircle, true));
    return entries;
}

}  // namespace velmora::shell
