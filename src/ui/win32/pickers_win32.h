#pragma once
// The pickers on Windows: the common item dialogs (Open, Save, folder choice) through COM.
#include "ui/widgets/pickers.h"

namespace velmora::ui::win32 {

class CommonItemPickers final : public PickerBackend {
public:
    PickResult Show(const PickerRequest& request) override;
};

}  // namespace velmora::ui::win32
