#pragma once
// The card of one joined episode video: a cover with a painted play badge and
// a title line; a click plays the video with the system's default application.
// A card's cover picture is read and scaled on a worker once the card is first
// painted (it shows the empty cover until then) and kept for the next card of
// the same file version.
#include <QPixmap>
#include <QString>

#include "desktop/widgets/push_button.h"

namespace desktop {

// The painted cover of a picture file, read on the calling thread.
QPixmap _video_cover_pixmap(const QString& thumb, int width, int height);
// With `project_folder`, a click plays the file only when it is a regular .mp4
// file inside that folder once links are resolved.
QPushButton* video_episode_card(int episode, const QString& path, const QString& thumb, const QString& kind = "成片",
                                const QString& project_folder = QString());

// Gives a card made by video_episode_card the label of `kind` in place.
void set_video_card_kind(QWidget* card, int episode, const QString& kind);

}  // namespace desktop
