// Novel files into a project folder: decoders, .docx body paragraphs, natural
// order, merged text and the files the import writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <zip.h>

#include <filesystem>
#include <string>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/project/storage.h"
#include "desktop/novel_import.h"
#include "desktop/source_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ni = desktop::novel_import;
using app::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string encode(const char* charset, const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 8, '\0');
    const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A .docx package written member by member.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    // libzip reads the buffers at close: `members` outlives it.
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// The local time stamp of a project folder name.
std::string stamp(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

const char* W = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string rels(const std::string& target = "word/document.xml") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"" +
           target + "\"/></Relationships>";
}

std::string document(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + W +
           "><w:body>" + body + "</w:body></w:document>";
}

void write_docx(const fs::path& path, const std::string& body) {
    write_zip(path, {{"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                     {"_rels/.rels", rels()},
                     {"word/document.xml", document(body)},
                     {"word/header1.xml", std::string("<w:hdr ") + W + "><w:p><w:r><w:t>页眉文字</w:t></w:r></w:p></w:hdr>"}});
}

TEST(NovelImport, DecodersTakeTheFirstThatAcceptsEveryByte) {
    const std::string text = "第一章　雾港\n林舟推开门。𠀀";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string le = encode("UTF-16LE", text), be = encode("UTF-16BE", text);
    // U+8000 puts a 0x80 byte into little-endian UTF-16, which neither UTF-8 nor GB18030 takes.
    const std::string bare = "耀" + text;
    const Case cases[] = {
        {"utf-8", text},
        {"utf-8 with bom", "\xEF\xBB\xBF" + text},
        {"gb18030", encode("GB18030", text)},
        {"utf-16le bom", "\xFF\xFE" + le},
        {"utf-16be bom", "\xFE\xFF" + be},
    };
    for (const auto& c : cases) {
        const auto decoded = ni::decode_text(c.bytes);
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(*decoded, text) << c.what;
    }
    EXPECT_EQ(ni::decode_text(encode("UTF-16LE", bare)).value_or(""), bare);
    EXPECT_EQ(*ni::decode_text(encode("GBK", "林舟推开门")), "林舟推开门");
    // Odd length, not UTF-8, not GB18030: nothing accepts it.
    EXPECT_FALSE(ni::decode_text(std::string("\x80\x80\x80", 3)));
    // A lone surrogate is not UTF-16 either.
    EXPECT_FALSE(ni::decode_text(std::string("\xFF\xFE\x00\xD8\x41\x00", 6)));
}

TEST(NovelImport, NaturalOrderComparesDigitRunsOfAnyScriptByValue) {
    auto less = [](const std::string& a, const std::string& b) {
        return ni::natural_key_less(ni::natural_key(a), ni::natural_key(b));
    };
    EXPECT_TRUE(less("第2章.txt", "第10章.txt"));
    EXPECT_TRUE(less("第２章.txt", "第10章.txt"));     // full-width digit
    EXPECT_TRUE(less("ch٣.txt", "ch12.txt"));          // Arabic-Indic digit
    EXPECT_FALSE(less("007.txt", "7.txt"));
    EXPECT_FALSE(less("7.txt", "007.txt"));
    EXPECT_TRUE(less("A.txt", "b.txt"));
    EXPECT_FALSE(less("B.txt", "a.txt"));
    EXPECT_TRUE(less("a", "a1"));                      // a prefix key sorts first
    EXPECT_TRUE(less("99999999999999999999998.txt", "99999999999999999999999.txt"));
    const ni::NaturalKey key = ni::natural_key("/x/Vol3-第12章.TXT");
    ASSERT_EQ(key.size(), 5u);
    EXPECT_EQ(key[0].text, "vol");
    EXPECT_EQ(key[1].text, "3");
    EXPECT_EQ(key[4].text, "章.txt");
    EXPECT_TRUE(desktop::natural_less("第２章.md", "第10章.md"));
}

TEST(NovelImport, DocxBodyParagraphsOnly) {
    TempDir dir;
    const fs::path path = dir / "长篇.docx";
    write_docx(path,
               "<w:p><w:r><w:t xml:space=\"preserve\">　第一段 </w:t></w:r><w:r><w:t>续</w:t><w:tab/><w:t>制表</w:t></w:r></w:p>"
               "<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>"
               "<w:p/>"
               "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>表格文字</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
               "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>链接</w:t></w:r></w:hyperlink><w:r><w:t>之后</w:t>"
               "<w:br/><w:t>换行</w:t><w:br w:type=\"page\"/><w:t>分页</w:t><w:cr/><w:noBreakHyphen/><w:ptab/>"
               "<w:br w:type=\"column\"/></w:r><w:ins><w:r><w:t>修订</w:t></w:r></w:ins></w:p>"
               "<w:sectPr><w:headerReference r:id=\"rId7\"/></w:sectPr>");
    EXPECT_EQ(ni::read_docx_text(path), "　第一段 续\t制表\n链接之后\n换行分页\n-\t");
}

TEST(NovelImport, DocxRefusals) {
    TempDir dir;
    write_file(dir / "假.docx", "this is not a zip archive");
    try {
        ni::read_docx_text(dir / "假.docx");
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_EQ(std::string(e.what()), "无法读取 Word 文档：假.docx（不是有效的 .docx 文件）");
    }
    write_zip(dir / "空.docx", {{"_rels/.rels", rels()}});
    EXPECT_THROW(ni::read_docx_text(dir / "空.docx"), ni::ImportError);
    write_zip(dir / "坏.docx", {{"_rels/.rels", rels()}, {"word/document.xml", "<w:document"}});
    EXPECT_THROW(ni::read_docx_text(dir / "坏.docx"), ni::ImportError);

    // An external entity is neither fetched nor expanded.
    write_file(dir / "secret.txt", "机密内容");
    const std::string xxe = std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x SYSTEM \"file://") +
                            (dir / "secret.txt").string() + "\"><!ENTITY y \"内部实体\">]><w:document " + W +
                            "><w:body><w:p><w:r><w:t>前&x;&y;后</w:t></w:r></w:p></w:body></w:document>";
    write_zip(dir / "实体.docx", {{"_rels/.rels", rels()}, {"word/document.xml", xxe}});
    const std::string text = ni::read_docx_text(dir / "实体.docx");
    EXPECT_EQ(text.find("机密"), std::string::npos);
    EXPECT_EQ(text.find("内部实体"), std::string::npos);
    EXPECT_EQ(text, "前后");

    // A part that inflates past the limit is refused while reading, whatever its size.
    const std::string big = document("<w:p><w:r><w:t>" + std::string(3u * 1024 * 1024, 'a') + "</w:t></w:r></w:p>");
    write_zip(dir / "炸弹.docx", {{"_rels/.rels", rels()}, {"word/document.xml", big}});
    EXPECT_LT(fs::file_size(dir / "炸弹.docx"), 64u * 1024u);
    EXPECT_EQ(ni::read_docx_text(dir / "炸弹.docx").size(), 3u * 1024 * 1024);
    try {
        ni::read_docx_text(dir / "炸弹.docx", 2u * 1024 * 1024);
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_EQ(std::string(e.what()), "Word 文档过大，已拒绝导入：炸弹.docx（正文解压后超过 2 MB）");
    }
    // The main part named by the package relationships is the one read.
    write_zip(dir / "别处.docx", {{"_rels/.rels", rels("/word/main.xml")},
                                  {"word/main.xml", document("<w:p><w:r><w:t>正文</w:t></w:r></w:p>")}});
    EXPECT_EQ(ni::read_docx_text(dir / "别处.docx"), "正文");
}

TEST(NovelImport, ImportWritesTheProjectFolder) {
    TempDir dir;
    const fs::path in = dir / "in";
    write_file(in / "第10章.txt", encode("GB18030", "第十章正文\r\n结尾　"));
    write_file(in / "第2章.TXT", "\xEF\xBB\xBF　　第二章\n\n　　缩进段落\n");
    write_file(in / "第1章.md", "# 第一章");
    write_file(in / "说明.pdf", "%PDF");
    write_file(in / "空白.txt", " \n　\t");
    ::chmod((in / "第1章.md").c_str(), 0640);
    const timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123}};
    ::utimensat(AT_FDCWD, (in / "第1章.md").c_str(), times, 0);

    Json state = {{"episode_seconds_min", 100}, {"episode_seconds_max", 70}, {"episode_count", 500},
                  {"generation_mode", "full"}, {"video_aspect_ratio", "横屏 16:9"}};
    const std::time_t now = 1'800'000'000;
    const auto result = ni::import_novels(
        {in / "第10章.txt", in / "说明.pdf", in / "第2章.TXT", in / "第1章.md", in / "第10章.txt", in / "空白.txt"},
        state, dir / "projects", now);
    EXPECT_EQ(result.folder, dir / "projects" / ("第1章_等3份_" + stamp(now)));
    EXPECT_EQ(result.files, 3u);

    const std::string source = read_file(result.folder / "source.txt");
    const std::string expected = "===== 来源：第1章.md =====\n\n# 第一章\n\n"
                                 "===== 来源：第2章.TXT =====\n\n第二章\n\n　　缩进段落\n\n"
                                 "===== 来源：第10章.txt =====\n\n第十章正文\r\n结尾";
    EXPECT_EQ(source, expected);
    EXPECT_EQ(result.characters, app::text::length(expected));
    EXPECT_EQ(ni::success_message(result),
              "已合并 3 个文件\n正文字符数：" + std::to_string(app::text::length(expected)) +
                  "\n\n下一步请选择 Kimi、GPT 或 DeepSeek 整理小说。");

    const std::string cfg_text = read_file(result.folder / "config.json");
    EXPECT_NE(cfg_text.back(), '\n');
    EXPECT_NE(cfg_text.find("\"title\": \"第1章_等3份\""), std::string::npos);
    const Json cfg = app::json::parse(cfg_text);
    std::vector<std::string> keys;
    for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "source_files", "merge_order", "adaptation_strength",
                                              "generation_mode", "visual_style", "video_resolution",
                                              "video_aspect_ratio", "video_concurrency", "episode_count",
                                              "episode_seconds_min", "episode_seconds_max", "episode_seconds"}));
    EXPECT_EQ(cfg["source_files"], Json::array({"第1章.md", "第2章.TXT", "第10章.txt"}));
    EXPECT_EQ(cfg["merge_order"], cfg["source_files"]);
    EXPECT_EQ(cfg["generation_mode"], "full");
    EXPECT_EQ(cfg["video_aspect_ratio"], "16:9");
    EXPECT_EQ(cfg["episode_count"], 200);
    EXPECT_EQ(cfg["episode_seconds_min"], 70);
    EXPECT_EQ(cfg["episode_seconds_max"], 100);
    EXPECT_EQ(cfg["episode_seconds"], 85);
    EXPECT_EQ(read_file(result.folder / "status.json"),
              "{\n  \"state\": \"ready\",\n  \"stage\": \"小说导入\",\n  \"progress\": 0,\n  \"message\": "
              "\"小说已导入，等待配置剧本模型\"\n}");

    std::vector<std::string> originals;
    for (const auto& e : fs::directory_iterator(result.folder / "originals")) originals.push_back(e.path().filename());
    std::sort(originals.begin(), originals.end());
    EXPECT_EQ(originals, (std::vector<std::string>{"第10章.txt", "第1章.md", "第2章.TXT"}));
    struct stat st {};
    ASSERT_EQ(::stat((result.folder / "originals" / "第1章.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123);
    EXPECT_EQ(read_file(result.folder / "originals" / "第10章.txt"), read_file(in / "第10章.txt"));

    // The same name within the same second: refused, the first project untouched.
    try {
        ni::import_novels({in / "第1章.md", in / "第2章.TXT", in / "第10章.txt"}, state, dir / "projects", now);
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "项目文件夹已存在：")) << e.what();
    }
    EXPECT_EQ(read_file(result.folder / "source.txt"), expected);
}

TEST(NovelImport, DefaultsSingleFileAndRefusals) {
    TempDir dir;
    write_file(dir / "样本小说.txt", "\xEF\xBB\xBF雾港的清晨。");
    const auto one = ni::import_novels({dir / "样本小说.txt"}, Json::object(), dir / "p", 1'800'000'000);
    EXPECT_TRUE(app::text::starts_with(one.folder.filename().string(), "样本小说_"));
    EXPECT_EQ(read_file(one.folder / "source.txt"), "===== 来源：样本小说.txt =====\n\n雾港的清晨。");
    const Json cfg = app::storage::read_json(one.folder / "config.json");
    EXPECT_EQ(cfg["title"], "样本小说");
    EXPECT_EQ(cfg["adaptation_strength"], 50);
    EXPECT_EQ(cfg["generation_mode"], "sample");
    EXPECT_EQ(cfg["visual_style"], "真人影视级实拍");
    EXPECT_EQ(cfg["video_resolution"], "720p");
    EXPECT_EQ(cfg["video_aspect_ratio"], "9:16");
    EXPECT_EQ(cfg["video_concurrency"], 2);
    EXPECT_EQ(cfg["episode_count"], 48);
    EXPECT_EQ(cfg["episode_seconds_min"], 60);
    EXPECT_EQ(cfg["episode_seconds_max"], 90);
    EXPECT_EQ(cfg["episode_seconds"], 75);

    write_file(dir / "乱码.txt", std::string("\x80\x80\x80", 3));
    write_file(dir / "空白.md", "\xE3\x80\x80\n");
    write_file(dir / "a.pdf", "x");
    struct Case {
        std::vector<fs::path> paths;
        std::string message;
    };
    const Case cases[] = {
        {{dir / "乱码.txt", dir / "样本小说.txt"}, "无法识别文本编码：乱码.txt"},
        {{}, "所选文件中没有可用正文"},
        {{dir / "a.pdf"}, "所选文件中没有可用正文"},
        {{dir / "空白.md", dir / "a.pdf"}, "所选文件中没有可用正文"},
    };
    for (const auto& c : cases) {
        try {
            ni::import_novels(c.paths, Json::object(), dir / "refused", 1'800'000'000);
            ADD_FAILURE() << c.message;
        } catch (const ni::ImportError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(fs::exists(dir / "refused"));
    }
    // A refused .docx leaves no folder either.
    write_file(dir / "坏.docx", "PK");
    EXPECT_THROW(ni::import_novels({dir / "坏.docx"}, Json::object(), dir / "refused", 1'800'000'000),
                 ni::ImportError);
    EXPECT_FALSE(fs::exists(dir / "refused"));
}

TEST(NovelImport, FailureAfterTheFolderExistsNamesIt) {
    TempDir dir;
    write_file(dir / "章.txt", "正文");
    const fs::path projects = dir / "p";
    // A folder that cannot take the copy: originals is made read-only by a
    // directory in the way of the source file name.
    const std::time_t now = 1'800'000'000;
    const fs::path folder = projects / ("章_" + stamp(now));
    fs::create_directories(folder / "source.txt");  // source.txt cannot be written over a folder
    try {
        ni::import_novels({dir / "章.txt"}, Json::object(), projects, now);
        FAIL();
    } catch (const ni::ImportError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(app::text::starts_with(text, "无法写入项目文件：")) << text;
        EXPECT_NE(text.find("未完成的项目文件夹已留在：" + folder.string()), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

}  // namespace
