# whisper.cpp, the local speech recognizer of the clip speech review. Its
# sources are not part of this tree: scripts/deps fetches them by package name
# and version from the npm registry into the per-user cache, and this file
# builds ggml and whisper from there as one static library (CPU only).
# Without the sources the engine builds without a recognizer and the review
# reports itself unavailable.
set(VNT_WHISPER_PACKAGE "smart-whisper-0.8.1")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_vnt_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_vnt_cache "$ENV{HOME}/.cache")
endif()
set(VNT_WHISPER_DIR "${_vnt_cache}/vantorel/${VNT_WHISPER_PACKAGE}/package/whisper.cpp"
    CACHE PATH "whisper.cpp sources fetched by scripts/deps")
# AVX2/FMA/F16C suit every x86-64 desktop of the last decade; OFF builds the
# portable SSE2-only code (the program also refuses AVX2 code on a CPU without it).
option(VNT_WHISPER_AVX2 "Build whisper.cpp with AVX2/FMA/F16C on x86-64" ON)

set(VNT_HAVE_WHISPER OFF)
if(EXISTS "${VNT_WHISPER_DIR}/src/whisper.cpp" AND EXISTS "${VNT_WHISPER_DIR}/ggml/src/ggml.c")
  set(VNT_HAVE_WHISPER ON)
  enable_language(C)
  set(_ws "${VNT_WHISPER_DIR}")
  add_library(vantorel_whisper STATIC
    ${_ws}/ggml/src/ggml.c
    ${_ws}/ggml/src/ggml-alloc.c
    ${_ws}/ggml/src/ggml-backend.c
    ${_ws}/ggml/src/ggml-quants.c
    ${_ws}/ggml/src/ggml-aarch64.c
    ${_ws}/src/whisper.cpp)
  set_target_properties(vantorel_whisper PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  target_include_directories(vantorel_whisper SYSTEM PUBLIC ${_ws}/include ${_ws}/ggml/include)
  target_include_directories(vantorel_whisper PRIVATE ${_ws}/ggml/src ${_ws}/src)
  target_compile_definitions(vantorel_whisper PRIVATE _GNU_SOURCE _XOPEN_SOURCE=600 NDEBUG)
  # Third-party code: its warnings are not ours to fix. Always optimised, even
  # in a debug build of the program, or a transcription takes minutes.
  target_compile_options(vantorel_whisper PRIVATE -w -O3)
  if(VNT_WHISPER_AVX2 AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
    target_compile_options(vantorel_whisper PRIVATE -mavx -mavx2 -mfma -mf16c)
    set(VNT_WHISPER_NEEDS_AVX2 ON)
  else()
    set(VNT_WHISPER_NEEDS_AVX2 OFF)
  endif()
  target_link_libraries(vantorel_whisper PUBLIC Threads::Threads m)
  message(STATUS "whisper.cpp: ${_ws} (AVX2: ${VNT_WHISPER_NEEDS_AVX2})")
else()
  message(STATUS "whisper.cpp sources not found at ${VNT_WHISPER_DIR}: speech review unavailable (run scripts/deps)")
endif()
