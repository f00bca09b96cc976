// Subjects, picture and audio slots and speaker ids of one clip.
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/prompting/h3_reference.h"

using app::Json;
using namespace app::h3_reference;

namespace {

// The entries cover the awkward cases: aliases as a list and as plain text, and 店主, which is also
// the beginning of 店主夫人, so replacing names has to prefer the longer one.
const Json LIBRARY = {
    {"characters",
     Json::array({
         {{"id", "char_lin"}, {"name", "林舟"}, {"aliases", Json::array({"阿舟"})}},
         {{"id", "char_su"}, {"name", "苏晚"}, {"aliases", "晚晚"}},
         {{"id", "char_owner"}, {"name", "店主"}},
         {{"id", "char_owner_wife"}, {"name", "店主夫人"}},
         {{"id", "char_guard"}, {"name", "守卫"}},
     })},
    {"locations", Json::array({{{"id", "loc_shop"}, {"name", "茶馆"}}})},
    {"props", Json::array()},
};

// Builds one dialogue record. A null start leaves the field out altogether; the start may also be
// text, such as "6.5".
Json line(const char* speaker, const char* words, Json start = nullptr) {
    Json l = {{"speaker", speaker}, {"line", words}};
    if (!start.is_null()) l["start_second"] = start;
    return l;
}

}  // namespace

TEST(H3Binding, MentionsResolveToIds) {
    const SubjectBinding b = clip_subject_binding(Json::object(), Json::object(), nullptr, nullptr, nullptr, LIBRARY);
    // Leading blanks and @ signs are dropped before the mention is compared with names, ids and
    // aliases.
    for (const char* mention : {"林舟", "  @@林舟 ", "@ 林舟", "char_lin", "阿舟"}) EXPECT_EQ(b.to_id(mention), "char_lin") << mention;
    // A mention the library does not know becomes its own id, trimmed; null gives an empty id.
    EXPECT_EQ(b.to_id("  路人甲 "), "路人甲");
    EXPECT_EQ(b.to_id(nullptr), "");
    EXPECT_EQ(b.display_name("char_su"), "苏晚");
    EXPECT_EQ(b.display_name("路人甲"), "路人甲");
    const SubjectBinding bare = clip_subject_binding(Json::object(), Json::object());
    EXPECT_EQ(bare.to_id(" @林舟"), "林舟");
    EXPECT_EQ(bare.display_name("char_lin"), "char_lin");
}

TEST(H3Binding, SubjectsPicturesVoicesAndSpeakers) {
    const Json images = {{"char_su", "su.png"}, {"char_lin", "lin.png"}, {"char_owner", "owner.png"},
                         {"char_extra", "x.png"}, {"a_first", "a.png"}};
    const Json voices = {{"char_su", "su.wav"}, {"char_guard", "guard.wav"}, {"char_owner", "owner.wav"}};
    const Json clip = {
        {"characters", Json::array({"苏晚", "林舟", "守卫"})},
        {"dialogue", Json::array({
                         line("守卫", "站住。", 4.0),
                         "not a record",
                         line("@店主 ", "客官里面请", 1.0),
                         line("苏晚", "   "),
                         line("林舟", "我来找人", 4.0),
                         line("苏晚", "他不在", "6.5"),
                     })},
    };
    const SubjectBinding b = clip_subject_binding(clip, images, voices, nullptr, nullptr, LIBRARY);
    // Lines by start, ties in storyboard order; blank and non-record entries gone.
    ASSERT_EQ(b.lines.size(), 4u);
    EXPECT_EQ(b.lines[0]["line"], "客官里面请");
    EXPECT_EQ(b.lines[1]["line"], "站住。");
    EXPECT_EQ(b.lines[2]["line"], "我来找人");
    // Stable slots over every image id: a_first 0, char_extra 1, char_lin 2, char_owner 3, char_su 4.
    EXPECT_EQ(b.appearing_ids, (std::vector<std::string>{"char_lin", "char_owner", "char_su"}));
    EXPECT_EQ(b.image_entries, (SlotEntries{{2, "lin.png"}, {3, "owner.png"}, {4, "su.png"}}));
    // Slots count from 0 and labels from 1, so slot 4 is Picture 5. Subject numbers run without
    // gaps over those appearing: char_lin 1, char_owner 2, char_su 3.
    EXPECT_EQ(b.picture_of.at("char_su"), "<Picture 5>");
    EXPECT_EQ(b.subj_of.at("char_lin"), "<Subject 1>");
    EXPECT_EQ(b.subj_of.at("char_su"), "<Subject 3>");
    // The guard has a voice but no picture: a speaker id, no subject, no audio.
    EXPECT_EQ(b.order_ids, (std::vector<std::string>{"char_owner", "char_guard", "char_lin", "char_su"}));
    EXPECT_EQ(b.sid.at("char_owner"), "S1");
    EXPECT_EQ(b.sid.at("char_guard"), "S2");
    EXPECT_EQ(b.voices, (std::vector<std::string>{"char_owner", "char_su"}));
    // Audio slots are counted over every voice given, char_guard 0, char_owner 1, char_su 2. The
    // guard's unused slot is not closed up, so char_su stays Audio 3.
    EXPECT_EQ(b.audio_entries, (SlotEntries{{1, "owner.wav"}, {2, "su.wav"}}));
    EXPECT_EQ(b.audio_of.at("char_su"), "<Audio 3>");
    EXPECT_FALSE(b.audio_of.count("char_guard"));
}

TEST(H3Binding, ExplicitSlotsReplaceStableOnes) {
    const Json images = {{"char_lin", "lin.png"}, {"char_su", "su.png"}};
    const Json clip = {{"characters", Json::array({"林舟", "苏晚"})}, {"dialogue", Json::array({line("林舟", "走")})}};
    const SubjectBinding b = clip_subject_binding(clip, images, {{"char_lin", "l.wav"}}, {{"char_lin", 4}, {"char_su", 1}},
                                                  Json::object(), LIBRARY);
    // The order follows the given slots, 1 before 4, so char_su comes first and becomes Subject 1
    // although the clip names her second.
    EXPECT_EQ(b.appearing_ids, (std::vector<std::string>{"char_su", "char_lin"}));
    EXPECT_EQ(b.picture_of.at("char_lin"), "<Picture 5>");
    EXPECT_EQ(b.subj_of.at("char_su"), "<Subject 1>");
    EXPECT_TRUE(b.voices.empty());  // an empty explicit voice map stays empty
    // char_su appears with a picture but has no slot in this map. That is an error; she is not
    // given a stable slot instead.
    EXPECT_THROW(clip_subject_binding(clip, images, nullptr, {{"char_lin", 0}}, nullptr, LIBRARY), app::ValueError);
}

TEST(H3Binding, NamesBecomeSubjectLabels) {
    const Json images = {{"char_owner", "o.png"}, {"char_owner_wife", "w.png"}, {"char_lin", "l.png"}};
    const Json clip = {{"characters", Json::array({"店主", "店主夫人", "林舟"})},
                       {"dialogue", Json::array({line("林舟", "收好")})}};
    const SubjectBinding b = clip_subject_binding(clip, images, nullptr, nullptr, nullptr, LIBRARY);
    // Slots: char_lin 0, char_owner 1, char_owner_wife 2.
    EXPECT_EQ(b.visual("店主夫人递给店主茶，老店主点头，林舟说：“收好”"),
              "<Subject 3>递给<Subject 2>茶，老<Subject 2>点头，<Subject 1>显露神情");
    // Latin ids are replaced only as whole words: a space or full stop ends one, while the x
    // before and the 2 after make it a different word.
    EXPECT_EQ(b.visual("char_lin waves; xchar_lin and char_lin2 stay, char_lin."),
              "<Subject 1> waves; xchar_lin and char_lin2 stay, <Subject 1>.");
    // No subjects: no pattern, the action filter alone.
    const SubjectBinding none = clip_subject_binding(clip, Json::object(), nullptr, nullptr, nullptr, LIBRARY);
    EXPECT_EQ(none.pattern, nullptr);
    // The name stays as it is, but the verb for speaking is still replaced.
    EXPECT_EQ(none.visual("林舟开口"), "林舟显露神情");
}

TEST(H3Binding, UnreadableTimingNamesClipAndLine) {
    // Text is accepted as a start if it reads as a number, as "6.5" does; "?" does not.
    const Json clip = {{"clip_id", "E02_C03"},
                       {"dialogue", Json::array({{{"source_line_id", "D0007"}, {"speaker", "林舟"}, {"line", "你来了"},
                                                  {"start_second", "?"}}})}};
    try {
        clip_subject_binding(clip, Json::object());
        FAIL() << "no error";
    } catch (const app::ValueError& e) {
        // The message names the clip, the line id, the spoken words and the bad value, so that the
        // user can find the record in the storyboard.
        EXPECT_STREQ(e.what(), "片段 E02_C03 的台词 D0007“你来了”的开始时间是“?”，不是秒数；请在分镜里填写数字，或留空使用默认时间");
    }
    // Empty and blank timings take the default start of 0.
    Json blank = clip;
    blank["dialogue"][0]["start_second"] = " ";
    // The line with the blank start is kept, not dropped.
    EXPECT_EQ(clip_subject_binding(blank, Json::object()).lines.size(), 1u);
}
