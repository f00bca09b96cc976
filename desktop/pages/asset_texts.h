/*
 * Holds the Chinese texts of the image pages as constants shared by their sources, so that a
 * wording is changed in one place. Some are whole messages, others are pieces to be joined or
 * patterns whose %1 is filled in with QString::arg. QString reads a const char* as UTF-8, so the
 * file has to stay in that encoding.
 */
#pragma once
// Every text the step-5 image pages show: button faces, notices, placeholders.
namespace desktop::asset_texts {

// Button faces.
inline constexpr const char* REGENERATE = "重生";
inline constexpr const char* RETRY = "重试";
inline constexpr const char* QUEUED = "排队中";
inline constexpr const char* BUSY = "生成中";
inline constexpr const char* GENERATE_ALL = "全部生成";
inline constexpr const char* UPLOAD = "上传";
inline constexpr const char* VOICE_UPLOAD = "上传语音";
inline constexpr const char* VOICE_PLAY = "播放音频";

// Section titles and thumbnail placeholders.
inline constexpr const char* CHARACTERS_TITLE = "角色定妆图";
inline constexpr const char* LOCATIONS_TITLE = "场景地点";
// Together with LOCATIONS_TITLE this heads the sections listed in asset_page.cpp; the records are
// matched by kind, so rewording a title does not affect them.
inline constexpr const char* PROPS_TITLE = "关键道具";
inline constexpr const char* THUMB_LOADING = "缩略图加载中…";
// Stands for a card without a file and also replaces THUMB_LOADING when a file turns out not to be
// a picture.
inline constexpr const char* THUMB_MISSING = "未生成 · 可上传";
inline constexpr const char* VIEW_FAILED = "查看失败";

// Requests and batches.
inline constexpr const char* CANNOT_REGENERATE = "无法重生";
inline constexpr const char* NO_CHARACTER_PROMPTS = "没有可用的人物资产提示词";
inline constexpr const char* CHARACTER_NOT_FOUND = "未找到此人物资产";
inline constexpr const char* NO_CHARACTER_PROMPT = "人物资产缺少外貌提示词";
inline constexpr const char* CANNOT_GENERATE = "无法生成";
inline constexpr const char* NO_STILL_ASSETS = "没有可用的场景或道具资产";
inline constexpr const char* ASSET_NOT_FOUND = "未找到此资产";
inline constexpr const char* MODEL_MISSING = "图片模型未配置";
// The curved quotes are part of the text; straight ones would end the literal.
inline constexpr const char* MODEL_MISSING_TEXT = "请先在“配置 → 人物图片模型”中配置可用的出图模型。";
inline constexpr const char* NOTHING_TO_DO = "无需生成";
inline constexpr const char* STILLS_ALL_DONE = "本类目图片已全部生成；如需重做请点击单张卡片上的按钮。";
inline constexpr const char* PORTRAITS_ALL_DONE = "角色定妆图已全部生成；如需重做请点击单张卡片上的重生按钮。";
inline constexpr const char* DONE_TITLE = "生成完成";
inline constexpr const char* PORTRAIT_UPDATED = "角色参考图已更新";
// A library file that cannot be read: the page's line and the refusal's, after the fault.
inline constexpr const char* LIBRARY_UNREADABLE = "素材库无法读取：";
// Opens with a full stop because it follows LIBRARY_UNREADABLE and the fault. It quotes the faces
// GENERATE_ALL and REGENERATE, so renaming a button means changing this line as well.
inline constexpr const char* LIBRARY_PAGE_TAIL =
    "。\n下面只显示图片索引里已有的图片；修好这个文件之前，「全部生成」和「重生」不会调用出图模型。";
inline constexpr const char* LIBRARY_REFUSAL_TAIL = "。\n修好这个文件后才能生成或重生图片。";
// The leading semicolon continues a sentence already begun: with 2 skipped pictures the added part
// starts ；跳过 2 张.
inline constexpr const char* SKIPPED_UPLOADS = "；跳过 %1 张（生成期间已上传，保留上传的图片）";

// Closing the window while its pictures are being made.
inline constexpr const char* CLOSE_PICTURES_TITLE = "关闭窗口";
// The adjacent literals join into one string without a line break between them. This text quotes
// the two button faces too.
inline constexpr const char* CLOSE_PICTURES_MESSAGE =
    "当前窗口正在生成图片。关闭窗口时，正在生成的图片会等它完成并保存，其余还没开始的图片不再生成；"
    "之后可以再点「全部生成」或「重生」补齐。";
inline constexpr const char* CLOSE_PICTURES_OK = "完成后关闭";
inline constexpr const char* CLOSE_PICTURES_WAITING = "等生成中的图片保存后关闭窗口；再点关闭可立即关闭";

// Tooltips of the buttons held while pictures are being made.
inline constexpr const char* PORTRAIT_BATCH_RUNS = "角色定妆图正在全部生成，完成后可用";
// %1 stands directly before 图片, so the value should be a bare category name without that word.
inline constexpr const char* STILL_BATCH_RUNS = "%1图片正在全部生成，完成后可用";
inline constexpr const char* SINGLE_STILL_RUNS = "正在重生一张场景或道具图片，完成后可用";
inline constexpr const char* SINGLE_PORTRAIT_RUNS = "正在重生一张角色定妆图，完成后可用";
// An upload onto the picture being made now would be drawn over when it lands.
inline constexpr const char* MAKING_THIS_ONE = "这张图片正在生成，生成完成后可上传";

// Uploads.
inline constexpr const char* IMAGE_PURPOSE = "referenceImages";
inline constexpr const char* VOICE_PURPOSE = "voiceRefs";
// Qt's file dialog syntax: ;; separates the filters and the patterns in parentheses are split by
// spaces. The first filter is the one preselected by default.
inline constexpr const char* IMAGE_FILTER = "图片文件 (*.png *.jpg *.jpeg *.webp);;所有文件 (*)";
// The single chooser names whose locked picture the file replaces.
inline constexpr const char* UPLOAD_STILL_TITLE = "上传「%1」的参考图";
inline constexpr const char* UPLOAD_STILLS_TITLE = "批量上传参考图（文件名匹配资产名或ID）";
inline constexpr const char* UPLOAD_PORTRAIT_TITLE = "上传「%1」的角色定妆图";
inline constexpr const char* UPLOAD_PORTRAITS_TITLE = "批量上传角色定妆图（文件名匹配角色名或ID）";
inline constexpr const char* CANNOT_UPLOAD = "无法上传";
inline constexpr const char* NO_KIND_ASSETS = "当前项目没有可用的类目资产";
inline constexpr const char* NO_CHARACTER_ASSETS = "没有可用的角色资产";
inline constexpr const char* UPLOAD_FAILED = "上传失败";
inline constexpr const char* UPLOAD_DONE = "上传完成";
// %1 is a count: with 3 the text reads 已锁定 3 张参考图.
inline constexpr const char* STILLS_LOCKED = "已锁定 %1 张参考图，后续生成会使用这些图片";
inline constexpr const char* PORTRAITS_LOCKED = "已锁定 %1 张角色参考图";
// Ends in a colon, so the names that failed have to follow it.
inline constexpr const char* UNMATCHED_TAIL = "；未匹配/失败：";

// Voice references.
inline constexpr const char* NO_PROJECT = "请先创建或打开一个工程";
inline constexpr const char* VOICE_DIALOG_TITLE = "上传「%1」的角色语音";
inline constexpr const char* VOICE_BOUND = "语音已绑定";
inline constexpr const char* VOICE_BOUND_TEXT = "已为「%1」绑定音色参考；生成视频时会自动锁定该角色的声音。";
inline constexpr const char* VOICE_UPLOAD_TIP = "上传该角色的语音作为配音音色参考；不上传则按角色设定文字描述配音";
inline constexpr const char* VOICE_PLAY_TIP = "播放已绑定的角色语音";
inline constexpr const char* VOICE_NONE_TIP = "该角色尚未绑定语音";
inline constexpr const char* NO_VOICE = "暂无语音";
// Quotes the face VOICE_UPLOAD, so the two have to be changed together.
inline constexpr const char* NO_VOICE_TEXT = "该角色尚未绑定语音，请先点「上传语音」。";
inline constexpr const char* CANNOT_PLAY = "无法播放";
inline constexpr const char* CANNOT_PLAY_TEXT = "系统无法打开此音频文件：%1";

}  // namespace desktop::asset_texts
