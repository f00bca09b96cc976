#pragma once
// The card registries of the step-5 page built last: through them the image
// results, uploads and state signals find a card by its key. Widgets are held
// weakly, so a card of a deleted page reads as absent.
#include <QPointer>
#include <QPushButton>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "desktop/widgets/clickable_image_label.h"

namespace desktop {

struct StillCard {
    QPointer<::QPushButton> button;
    QPointer<ClickableImageLabel> photo;
    QPointer<::QPushButton> upload;
};

struct CharacterCard {
    QPointer<::QPushButton> button;
    QPointer<ClickableImageLabel> photo;
    QPointer<::QPushButton> upload;
    app::Json item;
    QPointer<::QPushButton> voice_upload;
    QPointer<::QPushButton> voice_play;
};

// Thumbnail labels waiting for their picture, oldest first.
using PendingThumbs = std::vector<std::pair<QPointer<ClickableImageLabel>, QString>>;

}  // namespace desktop
