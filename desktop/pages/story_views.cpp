/*
 * Forwards each call to the class or module that does the work, so callers hold the views as plain
 * QWidget pointers.
 */
#include "desktop/pages/story_views.h"

#include "desktop/story_comparison_view.h"
#include "desktop/story_graph.h"
#include "desktop/video_catalog.h"

namespace desktop::story_views {

QWidget* story_graph_view(const app::Json& episodes) { return new StoryGraphView(episodes); }

void set_story_graph_episodes(QWidget* view, const app::Json& episodes) {
    // A null pointer or a widget of another class casts to null, and the call then changes
    // nothing.
    if (auto* graph = qobject_cast<StoryGraphView*>(view)) graph->set_episodes(episodes);
}

QWidget* plot_development_view(const app::Json& bible) { return new PlotDevelopmentView(bible); }

QWidget* comparison_view(const app::Json& data, const app::Json& logline, bool can_generate) {
    // The outer namespace is spelled out because the bare name would find this wrapper first and
    // call it without end.
    return desktop::comparison_view(data, logline, can_generate);
}

std::vector<VideoEntry> episode_videos(const std::filesystem::path& folder) { return video_catalog::episode_videos(folder); }

}  // namespace desktop::story_views
