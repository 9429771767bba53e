#pragma once
// The files page beside a page that hands a partition over to it, as the program places them:
// hidden at first, and shown in the other's place when the shell is asked to navigate to it.
#include <string>
#include <string_view>
#include <utility>

#include "core/task_runner.h"
#include "pages/files/files_page.h"
#include "ui/builders.h"
#include "ui/widget.h"

namespace velmora::test {

template <class Page>
pages::files::FilesPage* AddFilesPageBeside(ui::Widget* parent, Page* from, app::TaskRunner& pool,
                                             std::wstring sessionsFolder) {
    pages::files::FilesPageServices services;
    services.runner = &pool;
    services.sessionsFolder = std::move(sessionsFolder);
    auto* filesPage = ui::Add<pages::files::FilesPage>(parent, std::move(services));
    filesPage->SetVisible(false);
    ui::SetNavigateHook([from, filesPage](std::string_view id) {
        if (id != "files") return;
        from->SetVisible(false);
        from->OnHide();
        filesPage->SetVisible(true);
        filesPage->OnShow();
    });
    return filesPage;
}

}  // namespace velmora::test
