// The asset steps' one door to the image services.
#include "app/assets/asset_images.h"
#include "app/base/fs.h"
#include "app/media/media_core.h"
#include "app/media/picture_check.h"
#include "app/media/still_images.h"

namespace app::asset_images {

std::string _generate_into(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                           const stdfs::path& target, const std::optional<stdfs::path>& reference) {
    // The service writes a side file with the target's extension and a stable
    // name (a resumable service keys its task file on it); only a file with
    // bytes replaces the target, so an interrupted write never looks finished.
    fs::make_dirs(target.parent_path());
    const stdfs::path side = target.parent_path() / ("." + target.stem().string() + ".part" + target.extension().string());
    std::error_code ec;
    stdfs::remove(side, ec);
    media::generate_character_image(config, prompt, side, reference);
    if (!_finished_file(side)) {
        stdfs::remove(side, ec);
        throw media::MediaError("图片服务没有写出图像：" + target.filename().string());
    }
    stdfs::rename(side, target);
    return target.string();
}

void _refuse_unusable_upload(const stdfs::path& source) {
    // Decoded before anything is copied: a broken file would replace a good
    // picture and then be sent with every paid clip.
    if (const auto problem = media::picture_problem(source))
        throw ValueError("图片「" + source.filename().string() + "」无法使用：" + *problem);
}

[[noreturn]] void _raise_media_error(const std::string& message) { throw media::MediaError(message); }

}  // namespace app::asset_images
