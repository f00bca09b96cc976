#pragma once
// The card of one joined episode video: a cover with a painted play badge and
// a title line; a click plays the video with the system's default application.
#include <QPixmap>
#include <QString>

#include "desktop/widgets/push_button.h"

namespace desktop {

QPixmap _video_cover_pixmap(const QString& thumb, int width, int height);
// With `project_folder`, a click plays the file only when it is a regular .mp4
// file inside that folder once links are resolved.
QPushButton* video_episode_card(int episode, const QString& path, const QString& thumb, const QString& kind = "成片",
                                const QString& project_folder = QString());

}  // namespace desktop
