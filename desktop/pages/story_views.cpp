#include "desktop/pages/story_views.h"

#include <QLabel>
#include <QVBoxLayout>

namespace desktop::story_views {

namespace {

// A view's empty state: its own note on the canvas colour.
QWidget* empty_view(const QString& note) {
    auto* view = new QWidget;
    view->setObjectName("storyViewPending");
    view->setStyleSheet("QWidget#storyViewPending{background:#111512}");
    auto* layout = new QVBoxLayout(view);
    auto* label = new QLabel(note);
    label->setObjectName("muted");
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("color:#7f8a83;font-size:14pt");
    layout->addWidget(label);
    return view;
}

}  // namespace

QWidget* story_graph_view(const app::Json&) { return empty_view("尚未生成全剧大纲"); }

void set_story_graph_episodes(QWidget*, const app::Json&) {}

QWidget* plot_development_view(const app::Json&) { return empty_view("尚未生成"); }

QWidget* comparison_view(const app::Json&, const app::Json&, bool can_generate) {
    return empty_view(can_generate ? "补生成后可在这里查看原剧情。" : "当前工程没有可用的原剧情对比。");
}

std::vector<VideoEntry> episode_videos(const std::filesystem::path&) { return {}; }

}  // namespace desktop::story_views
