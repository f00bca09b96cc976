/*
 * Reads the real prompt resources and checks that they still mention the names the adaptation code
 * depends on, so that editing a prompt cannot silently drop a field. It also checks that the
 * shared craft files exist and that three skills have content.
 */
#include <gtest/gtest.h>

#include "app/base/text.h"
#include "app/project/core_skills.h"

// Every field the adaptation code reads back must be named in the prompt that asks for it.
TEST(AdaptationPrompts, NameEveryFieldTheCodeReads) {
    // Matching is by substring, so "name" is also met by "original_name". Entries such as "true",
    // "null" and "40" are not fields but literal values the prompt has to spell out. When the code
    // starts reading a new field, add it to the row of the prompt that requests it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"character_rename.txt", {"characters", "original_name", "new_name", "role", "aliases", "locations", "original_place", "new_place", "rules"}},
        {"setting_rewrite.txt", {"locations", "amounts", "industries", "original", "new", "world_changes", "character_changes",
                                 "plot_changes", "original_beat", "new_beat", "reason", "notes", "retry_instruction", "rename_map"}},
        {"novel_tidy.txt", {"title", "edit_needed", "adapted_novel", "adaptation_notes", "false"}},
        {"novel_rewrite.txt", {"title", "adapted_novel", "adaptation_notes", "character_rename_map", "setting_map"}},
        {"recreation_seed.txt", {"genre", "emotion", "audience_payoff", "40"}},
        {"novel_recreate.txt", {"title", "adapted_novel", "adaptation_notes", "inspiration", "rejection_reason"}},
        {"recreation_review.txt", {"opening_distinct", "conflict_distinct", "resolution_distinct", "complete", "reason", "true", "false"}},
        {"novel_title.txt", {"title", "original_title"}},
        {"story_bible.txt", {"logline", "genre", "theme", "world_rules", "tone", "visual_motifs", "characters", "relationships",
                             "timeline", "fixed_facts", "forbidden_changes", "open_questions", "series_resolution",
                             "central_question", "outcome", "final_state", "name", "aliases", "occupation", "want", "arc",
                             "from", "to", "event", "cause", "effect"}},
        {"story_comparison.txt", {"original_plot", "adapted_plot", "characters", "original", "adapted", "name", "occupation",
                                  "plot", "null", "rename_map", "unsupported_amounts"}},
    };
    // EXPECT rather than ASSERT lets one run report each missing field in each file.
    for (const auto& [file, fields] : cases) {
        const std::string prompt = app::core_skills::read_resource("prompts/" + file);
        for (const auto& field : fields) EXPECT_TRUE(app::text::contains(prompt, field)) << file << " lacks " << field;
    }
    // Craft files are only checked for presence, since they carry no field names to look for.
    for (const char* craft : {"craft_structure.txt", "craft_character.txt", "craft_scene.txt"})
        EXPECT_TRUE(app::core_skills::available(std::string("prompts/") + craft)) << craft;
    // Stripping first makes a skill file holding only whitespace fail as well.
    for (const char* skill : {"deep-adaptation", "narrative-causality", "production-orchestrator"})
        EXPECT_FALSE(app::text::strip(app::core_skills::load(skill)).empty()) << skill;
}
