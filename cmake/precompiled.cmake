# Header sets precompiled per target. Only third-party and standard headers:
# our own headers change often and would rebuild every precompiled header.
# A precompiled header holds the macros of its flags (-O0 or -O3), so targets
# with other flags build their own or reuse one built with theirs.
set(VNT_COMMON_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)
set(VNT_TEST_PCH_HEADERS ${VNT_COMMON_PCH_HEADERS}
  <fstream> <sstream> <gtest/gtest.h> <httplib.h>)
set(VNT_QT_PCH_HEADERS
  <QString> <QStringList> <QList> <QObject> <QPointer> <QTimer> <QImage> <QPixmap>
  <QPainter> <QFileInfo> <QUrl> <QWidget> <QApplication> <QLabel> <QFrame>
  <QPushButton> <QVBoxLayout> <QHBoxLayout> <QGridLayout> <QScrollArea> <QDialog>
  <QTableWidget> <QLineEdit> <QComboBox>)

# With ccache a precompiled header is only hashed, not read, under these
# sloppiness settings; without them every compile using one misses the cache.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
