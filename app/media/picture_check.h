#pragma once
// Whether a file is a picture the image and video services can take: read by
// its content (never its name) as PNG, JPEG or WebP, no side above the limit,
// and decoded whole. Every picture a service returns is checked before it
// replaces its target, every upload before it is copied, and every reference
// before a paid clip is created with it.
#include <filesystem>
#include <optional>
#include <string>

namespace app::media {

namespace stdfs = std::filesystem;

// The longest side the services take in a reference picture: Ark Seedance
// refuses reference images wider or taller than 6000 px, and Seedream the same
// for its inputs. Also what keeps a "picture bomb" (a huge canvas that is
// small on disk) from being decoded: the size is read from the header first.
inline constexpr int PICTURE_MAX_SIDE = 6000;

// Why the file is no usable picture, in plain Chinese ("文件是空的",
// "图片数据不完整或已损坏", …); nothing when it is one. Safe on any thread.
std::optional<std::string> picture_problem(const stdfs::path& path);

// The side-file check (see media_core) of every picture an image service
// returns: MediaError with RETURNED_PICTURE_UNREADABLE and the cause.
inline constexpr const char* RETURNED_PICTURE_UNREADABLE = "图片服务返回的图片无法读取：";
void check_returned_picture(const stdfs::path& side);

}  // namespace app::media
