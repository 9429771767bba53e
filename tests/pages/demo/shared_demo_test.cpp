// The demo fixtures and the shared demo states natively: the fake disks never touch a disk, the
// demo writes describe one consistent layout, and every state lays out without faults and shows
// what it is for.
#include "pages/demo/shared_demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/ui_dispatcher.h"
#include "pages/demo/demo_fixtures.h"
#include "pages/home_page.h"
#include "pages/modal_layer.h"
#include "pages/source_picker_dialog.h"
#include "platform/unicode/utf.h"
#include "shell/elevation.h"
#include "shell/source_hub.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "support/ui/widget_board.h"
#include "ui/widgets/button.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace shared_demo_test {

// Puts four bytes together with the lowest first, the order of the number fields in an MBR,
// whatever the byte order of the host: 00 08 00 00 gives 2048. Each byte is widened before its
// shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int. Nothing checks the
// range, so `at + 3` must lie inside `b`.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(DemoFixturesTest, DevicesReadZerosEverywhereAndCarryDemoIds) {
    const DiskLoadResult disks = MakeDemoDisks();
    ASSERT_EQ(disks.disks.size(), 3u);
    EXPECT_FALSE(disks.accessDenied);
    for (std::size_t i = 0; i < disks.disks.size(); ++i) {
        const DiskSnapshot& snapshot = disks.disks[i];
        ASSERT_NE(snapshot.device, nullptr);
        EXPECT_EQ(snapshot.device->Info().id, "demo:disk" + std::to_string(i));
        EXPECT_EQ(snapshot.device->Size(), snapshot.info.size);
        EXPECT_TRUE(snapshot.hasTable);
        EXPECT_TRUE(snapshot.device->BadRanges().empty());
        std::vector<std::uint8_t> buffer(4096, 0xAB);
        // Three places: the start, the last sector and a point beyond the end. With a buffer of
        // 4096 bytes the second read runs 3584 bytes past the end of the disk and the third lies
        // wholly outside, yet both must succeed and fill the whole buffer with zeros.
        for (std::uint64_t offset : {std::uint64_t{0}, snapshot.info.size - 512, snapshot.info.size + 1000}) {
            // Filled again before each read, so that zeros left by the read before cannot pass for
            // the result of this one.
            std::fill(buffer.begin(), buffer.end(), 0xAB);
            const engine::io::ReadResult read = snapshot.device->Read(offset, buffer.data(), buffer.size());
            EXPECT_EQ(read, engine::io::ReadResult{});
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
    EXPECT_EQ(disks.disks[0].table.entries.size(), 4u);
    EXPECT_EQ(disks.disks[0].table.entries[0].typeGuid[0], 0x28);  // C12A7328 in on-disk order
    EXPECT_TRUE(disks.disks[2].hasSession);
}

// Reads the prepared sectors by the MBR layout: partition entries of 16 bytes from offset 446, so
// the second is at 462, with the type at +4 and the first sector at +8 of an entry. The disk
// signature is at 440 and the bytes 55 AA close the sector.
TEST(DemoFixturesTest, TheDemoWritesDescribeOneLayout) {
    const engine::safety::PreparedWrite write = MakeDemoMbrWrite();
    ASSERT_EQ(write.items.size(), 2u);
    ASSERT_EQ(write.oldContents.size(), 2u);
    const std::vector<std::uint8_t>& mbr = write.items[0].bytes;
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(Le32(mbr, 446 + 8), 2048u);
    EXPECT_EQ(mbr[462 + 4], 0x0F);
    // The extended partition (type 0x0F) must start exactly where the second item is written:
    // sector 1200003072 times 512 is 614401572864. The sector number is widened first because that
    // product does not fit in 32 bits.
    EXPECT_EQ(std::uint64_t{Le32(mbr, 462 + 8)} * 512, write.items[1].offset);
    EXPECT_EQ(write.items[1].offset, 614401572864ULL);
    EXPECT_EQ(write.items[1].bytes[446 + 4], 0x07);
    // The second item is the boot record inside the extended partition; only the MBR carries a
    // disk signature.
    EXPECT_EQ(Le32(write.items[1].bytes, 440), 0u);
    for (const auto& item : write.items) EXPECT_EQ(item.bytes.size(), 512u);

    const std::vector<std::uint8_t> plain = MakeDemoPlainMbrSector(false);
    EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](std::uint8_t b) { return b == 0; }));
    // Without partitions the sector still has its boot text, signature and end mark; only the type
    // of the first entry is checked to be 0, which means unused.
    const std::vector<std::uint8_t> bare = MakeDemoMbrSector(false);
    EXPECT_EQ(std::string(bare.begin(), bare.begin() + 40), "Velmora demo boot code - not a real MBR.");
    EXPECT_EQ(Le32(bare, 440), 0x56454C4Du);
    EXPECT_EQ(bare[510], 0x55);
    EXPECT_EQ(bare[511], 0xAA);
    EXPECT_EQ(bare[446 + 4], 0);

    // An undo is the write turned round: what it puts into the first sector is what the write
    // found there, and what it expects to find there is what the write put.
    const engine::safety::PreparedWrite undo = MakeDemoUndoWrite();
    EXPECT_EQ(undo.items[0].bytes, write.oldContents[0]);
    EXPECT_EQ(undo.oldContents[0], write.items[0].bytes);
    EXPECT_EQ(undo.items[1].bytes, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(undo.undoStates, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_FALSE(undo.systemDisk);
    EXPECT_TRUE(write.systemDisk);
}

// Puts a real HomePage with stub services into a test window. Both services only raise `loads`, so
// a test that ends with `loads` at 0 has shown that the demo state asked for no real disk listing
// or probe. The language, the dispatcher and the elevation query are shared by the whole process,
// so SetUp sets them for every test, and TearDown shuts the dispatcher down and clears the query.
class SharedDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected texts are English, and some tests switch the language. If this fails, the
        // test body is skipped but TearDown still runs.
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::RegisterOverlayWidgets();
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        // Not elevated: the demo mark must count the process as elevated all the same.
        shell::SetElevationQuery([] { return false; });
        HomePageServices services;
        services.makeLoader = [this] {
            ++loads;
            return DiskLoaderFns{};
        };
        services.probe = [this](DiskSnapshot&) { ++loads; };
        // The window takes ownership; `page` only points at the widget and must not be used once
        // the root has been replaced.
        page = window.SetRoot(std::make_unique<HomePage>(std::move(services)));
    }
    void TearDown() override {
        // The page goes before the dispatcher is shut down, and the dispatcher is woken once more
        // in between.
        window.SetRoot(std::unique_ptr<ui::Widget>());
        app::UiDispatcher::Instance().OnWake();
        app::UiDispatcher::Instance().Shutdown();
        shell::SetElevationQuery({});
    }

    // The open modal layer: modal layers are children of the window's root.
    ui::Widget* Dialog() {
        // Closed layers are passed over, so a layer that has closed but is still among the
        // children does not count as open. Gives null when there is none.
        for (const auto& child : page->children) {
            if (auto* layer = dynamic_cast<ModalLayer*>(child.get()); layer != nullptr && !layer->Closed()) return layer;
        }
        return nullptr;
    }
    // Paints afresh and looks for `text` inside the single text draws. A text that is broken over
    // two draw calls is not found, so the expected texts are short pieces.
    bool Drew(const std::wstring& text) {
        const test::RecordingRenderContext& painted = window.Paint();
        return !painted
                    .Find([&](const test::DrawCall& c) {
                        return c.op == test::DrawCall::Op::Text && c.text.find(text) != std::wstring::npos;
                    })
                    .empty();
    }

    // Declared before the window, so it is built first and destroyed after it.
    test::FixedTextEngine text;
    test::TestWindow window{{1100, 760}};
    HomePage* page = nullptr;
    int loads = 0;
};

TEST_F(SharedDemoTest, UnknownNamesChangeNothing) {
    // Near misses such as "Home" and "home " are among the names: the match is exact in case and
    // blanks, and a refused name must leave the page without demo mark, disks or overlay.
    for (const char* name : {"", "Home", "home ", "partitions", "source-picker ", "files-scan"}) {
        EXPECT_FALSE(LoadCommonDemo(*page, name, window.core)) << name;
    }
    EXPECT_FALSE(page->demo);
    EXPECT_TRUE(page->snapshots.empty());
    EXPECT_EQ(window.core.OverlayCount(), 0u);
}

// A disk card with a long model name and three tags wraps the name rather than cutting it, in
// the languages whose tags are longest.
TEST_F(SharedDemoTest, DiskCardsKeepLongModelNamesWhole) {
    window.port.size = {820, 760};  // the narrowest main window
    for (const wchar_t* language : {L"de", L"fr"}) {
        ASSERT_TRUE(app::SetLanguage(language));
        ASSERT_TRUE(LoadCommonDemo(*page, "home-noadmin", window.core));
        window.core.OnLanguageChanged();
        window.Paint();
        // The message after the check is evaluated only when the check fails, so front() is never
        // called on an empty list.
        const std::vector<std::string> faults = test::LayoutFaults(*page);
        EXPECT_TRUE(faults.empty()) << platform::WideToUtf8(language) << ": " << faults.size()
                                    << " faults, the first: " << faults.front();
    }
    // Puts the shared language back. Should an ASSERT above leave the test early, the next SetUp
    // does the same.
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

// Imaging a failing disk is offered only where the disk can be opened: without administrator
// rights the same failing disk says it cannot be opened and offers no imaging.
TEST_F(SharedDemoTest, ImageFirstOnlyForADiskThatOpens) {
    for (const char* name : {"home", "home-noadmin"}) {
        ASSERT_TRUE(LoadCommonDemo(*page, name, window.core));
        window.Paint();
        // The loop below pairs cards and disks by index, so a difference in number has to end the
        // test here.
        ASSERT_EQ(page->cards.size(), page->snapshots.size()) << name;
        int offered = 0;
        for (std::size_t i = 0; i < page->cards.size(); ++i) {
            const DiskCard* card = page->cards[i];
            // A card may lack the button altogether or keep it hidden; both count as not offered.
            const bool shown = card->imageFirstButton != nullptr && card->imageFirstButton->visible;
            if (shown) ++offered;
            EXPECT_FALSE(shown && !page->snapshots[i].device) << name << " disk " << i;
        }
        EXPECT_EQ(offered, std::string(name) == "home" ? 1 : 0) << name;
    }
}

// Collects the texts of all labels below `widget`, its own first, then each child's in order.
// Visibility is not looked at, so the text of a hidden label is in the list too.
std::vector<std::wstring> LabelTexts(ui::Widget& widget) {
    std::vector<std::wstring> texts;
    if (auto* label = dynamic_cast<ui::Label*>(&widget)) texts.push_back(label->Text().Resolve());
    for (auto& child : widget.children) {
        for (std::wstring& text : LabelTexts(*child)) texts.push_back(std::move(text));
    }
    return texts;
}

// A disk that reports problems is advised to be imaged first; where it cannot be opened, and so
// no imaging is offered, the advice says that the image comes once the disk can be opened, in
// every pack.
TEST_F(SharedDemoTest, TheHealthAdviceAsksForNothingTheCardDoesNotOffer) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        for (const std::uint8_t level : {std::uint8_t{2}, std::uint8_t{3}}) {
            for (const bool opens : {true, false}) {
                // A fresh snapshot for each round, since the level and the device are changed
                // below.
                DiskSnapshot snapshot = MakeDemoDisks().disks[1];
                snapshot.info.healthLevel = level;
                if (!opens) {
                    // A disk that could not be opened has both marks: no device, and the error
                    // that says why.
                    snapshot.device = nullptr;
                    snapshot.openResult = engine::Result::Error(engine::ErrorCode::access_denied);
                }
                DiskCard card(snapshot, MakeDiskCardModel(snapshot));
                const std::string what = platform::WideToUtf8(language.code) + " level " + std::to_string(level) +
                                         (opens ? " opens" : " cannot be opened");
                EXPECT_EQ(card.imageFirstButton != nullptr, opens) << what;
                const std::vector<std::wstring> texts = LabelTexts(card);
                const std::string key = level == 2 ? "home.health.advice_caution" : "home.health.advice_bad";
                const std::wstring withImaging = app::TrFormat(key, {HealthReasonsText(snapshot.info)});
                const std::wstring withoutImaging = app::TrFormat(key + "_unopened", {HealthReasonsText(snapshot.info)});
                // Were the two texts the same in some pack, the counts below would contradict each
                // other; this names the cause first.
                EXPECT_NE(withoutImaging, withImaging) << what;
                const std::wstring& advice = opens ? withImaging : withoutImaging;
                const std::wstring& wrong = opens ? withoutImaging : withImaging;
                // Compares whole label texts, so the advice must be a label of its own and appear
                // once, not twice.
                EXPECT_EQ(std::count(texts.begin(), texts.end(), advice), 1) << what;
                EXPECT_EQ(std::count(texts.begin(), texts.end(), wrong), 0) << what;
            }
        }
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

// The picker lists the demo disks as loaded already, with the SD card's partition chosen; Select
// checks that partition (it reads zeros) and closes without touching the app's source.
TEST_F(SharedDemoTest, TheSourcePickerChoosesNothingForTheApp) {
    ASSERT_TRUE(LoadCommonDemo(*page, "source-picker", window.core));
    auto* picker = dynamic_cast<SourcePickerDialog*>(Dialog());
    ASSERT_NE(picker, nullptr);
    EXPECT_FALSE(picker->Loading());
    EXPECT_EQ(picker->Snapshots().size(), 3u);
    // Indexes count from 0: the third disk and its first partition.
    EXPECT_EQ(picker->SelectedDisk(), 2);
    EXPECT_EQ(picker->SelectedPartition(), 0);
    EXPECT_TRUE(picker->SelectButton()->enabled);
    picker->ChooseSelected();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);  // a hang guard only
    // The picker does not have to be gone when ChooseSelected returns, so the dispatcher is woken
    // by hand until no open layer is left. If the time runs out, the check after the loop fails.
    while (Dialog() != nullptr && std::chrono::steady_clock::now() < until) {  // the picker goes once closed
        app::UiDispatcher::Instance().OnWake();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Dialog(), nullptr);
    EXPECT_EQ(app::SourceHub::Get().source, nullptr);
    EXPECT_EQ(loads, 0);
}

// One demo state: the name it is loaded by, the texts that must each be drawn, and whether a modal
// layer must be open. With no texts, only the layout, the dialog and the absence of loads are
// checked.
struct DemoCase {
    const char* name;
    std::vector<std::wstring> texts;
    bool dialog;
};

class SharedDemoStateTest : public SharedDemoTest, public ::testing::WithParamInterface<DemoCase> {};

TEST_P(SharedDemoStateTest, LaysOutAndShowsWhatItIsFor) {
    const DemoCase& c = GetParam();
    ASSERT_TRUE(LoadCommonDemo(*page, c.name, window.core));
    EXPECT_TRUE(page->demo);
    page->OnShow();  // a demo page starts no listing of its own
    for (const std::wstring& t : c.texts) EXPECT_TRUE(Drew(t)) << platform::WideToUtf8(t);
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    ui::Widget* dialog = Dialog();
    EXPECT_EQ(dialog != nullptr, c.dialog);
    if (dialog != nullptr) {
        const std::vector<std::string> dialogFaults = test::LayoutFaults(*dialog);
        EXPECT_TRUE(dialogFaults.empty()) << dialogFaults.size() << " faults, the first: " << dialogFaults.front();
    }
    // Woken before the count is read, so that a load still waiting in the dispatcher would show up
    // in it.
    app::UiDispatcher::Instance().OnWake();
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(page->showAdminNotice, std::string(c.name) == "home-noadmin");
}

INSTANTIATE_TEST_SUITE_P(
    States, SharedDemoStateTest,
    ::testing::Values(DemoCase{"home", {L"Samsung SSD 980 PRO 1TB", L"WD Elements 25A2", L"SanDisk Ultra SDXC"}, false},
                      DemoCase{"home-noadmin", {L"Administrator rights needed"}, false},
                      DemoCase{"write-confirm", {L"This is the system disk"}, true},
                      DemoCase{"write-confirm-hex", {L"Hide"}, true},
                      DemoCase{"write-confirm-end", {}, true},
                      DemoCase{"write-confirm-undo", {L"Some sectors may have changed after that write"}, true},
                      DemoCase{"source-picker", {L"SDCARD"}, true},
                      DemoCase{"recover", {L"D:\\Recovered\\SD card"}, true}),
    [](const ::testing::TestParamInfo<DemoCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so
        // "write-confirm-hex" becomes "write_confirm_hex". The names must also stay distinct after
        // the change.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace shared_demo_test
}  // namespace velmora::pages
