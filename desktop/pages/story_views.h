#pragma once
// Where the live pages place the drawn story views (episode-card graph,
// people-and-events graph, source-versus-adaptation panel) and read the
// joined episode videos: the one seam between the live pages and those
// modules.
#include <QWidget>
#include <filesystem>
#include <vector>

#include "app/base/json.h"
#include "desktop/video_signature.h"

namespace desktop::story_views {

// The episode-card graph of an outline (a card list, or an object holding one).
QWidget* story_graph_view(const app::Json& episodes);
// Redraws a view made by story_graph_view with new cards, keeping zoom and scroll.
void set_story_graph_episodes(QWidget* view, const app::Json& episodes);
// The people-and-events graph of a story bible.
QWidget* plot_development_view(const app::Json& bible);
// The source-versus-adaptation panel.
QWidget* comparison_view(const app::Json& data, const app::Json& logline, bool can_generate);
// Playable episode videos of a project folder, episode order.
std::vector<VideoEntry> episode_videos(const std::filesystem::path& folder);

}  // namespace desktop::story_views
