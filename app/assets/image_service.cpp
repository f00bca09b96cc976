// TEMPORARY until the still-image front door lands: replaced before landing.
#include "app/assets/asset_images.h"
#include "app/media/media_core.h"
namespace app::asset_images {
std::string _generate_into(const models::ImageConfig&, const std::optional<std::string>&, const stdfs::path&,
                           const std::optional<stdfs::path>&) {
    throw media::MediaError("pending media");
}
[[noreturn]] void _raise_media_error(const std::string& message) { throw media::MediaError(message); }
}  // namespace app::asset_images
