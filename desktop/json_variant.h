#pragma once
// Records travel in Qt signals and item data as app::Json.
#include <QMetaType>

#include "app/base/json.h"

Q_DECLARE_METATYPE(app::Json)
