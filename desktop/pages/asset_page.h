#pragma once
// The step-5 asset page's own widgets: the scene and prop still sections with
// their cards, the lazily filled thumbnails, and the page that hosts them. The
// window keeps the card registries; building a page replaces them.
#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"

class QVBoxLayout;
class QWidget;

namespace desktop {

class MainWindow;
class ClickableImageLabel;
class QPushButton;

namespace asset_page {

// The library as the page reads it; nothing when the file is missing or
// cannot be read as a JSON object.
std::optional<app::Json> read_library(const std::filesystem::path& folder);
// What is wrong with the library file when it exists but holds no JSON object;
// every paid image call waits until it is mended.
std::optional<std::string> library_fault(const std::filesystem::path& folder);
// The still records to show: the index synchronised with a readable library,
// else (also when the library file on disk is missing or cannot be read) the
// index as it stands, so a missing or unreadable library never wipes the
// marks of finished and uploaded stills.
app::Json still_records(const std::filesystem::path& folder, const std::optional<app::Json>& assets,
                        const std::string& provider);
// Appends the "场景地点" and "关键道具" sections to `content`, after clearing
// the still registries.
void still_sections(MainWindow& w, QVBoxLayout* content, const std::filesystem::path& folder,
                    const std::optional<app::Json>& assets);
// Empties the still registries for a page about to fill them; the count of
// pages that took them, which tells a late section whether its page still holds them.
int take_still_registries(MainWindow& w);
// Appends the still section `index` in page order to `content` when `records`
// hold any of its kind, and registers its cards; false past the last section.
bool add_still_section(MainWindow& w, QVBoxLayout* content, const app::Json& records, std::size_t index);
// A card's picture label: the thumbnail at once when this run has it in
// memory; else "缩略图加载中…" and the label waits in the window's queue for
// fill_pending; "未生成 · 可上传" without a file.
ClickableImageLabel* thumbnail(MainWindow& w, const QString& path, const QString& caption);
// Hands every waiting label to the thumbnail worker, in card order; each is
// filled as its picture arrives, if it still exists.
void fill_pending(MainWindow& w);
// A compact lime card action with its icon.
desktop::QPushButton* action_button(const QString& face, const QString& icon_name, int size);
// A card's action as a screen reader names it: the face, then the card's name,
// so that the "重生" of one card is told from the next one's. `focus_key` names
// the action of that card across rebuilds of the page.
desktop::QPushButton* card_button(const QString& face, const QString& icon_name, const QString& card,
                                  const QString& focus_key);

}  // namespace asset_page
}  // namespace desktop
