#pragma once
// A loopback Seedance (ark) video service: task creation, task polls, a
// cancel that the service refuses (a paid task lives on remotely) and the
// finished video served from here. Tasks run until `ready` is set and, with a
// latency, until that long after their creation.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/fake_server.h"

namespace test_support {

class FakeSeedance {
public:
    // `video`: the bytes every finished task serves; empty: a real clip as
    // long as its create asked for, as the service makes it.
    explicit FakeSeedance(std::string video = {}, bool ready = false);
    // The server's handlers use the members below it, which go first: stop
    // the server (joining its handler threads) before they do.
    ~FakeSeedance() { server.stop(); }

    // What the video settings' base_url must be.
    std::string base_url() const { return server.base_url(); }
    // Called on the server's thread before a task is created.
    std::function<void()> on_create;
    // Called on the server's thread before a finished task's video is served,
    // with the number of that download (1 for the first); it may block, as a
    // slow transfer does. Set it before any request arrives.
    std::function<void(int download)> on_download;

    FakeServer server;
    std::atomic<int> creates{0}, polls{0};
    std::atomic<bool> ready{false};
    std::atomic<int> latency_ms{0};
    // Downloads still to be served cut to their first third, whole otherwise
    // (a transfer spoiled on the way); below 0, every download is cut.
    std::atomic<int> cut_downloads{0};
    std::atomic<int> downloads{0};
    // The next that many creates answer HTTP 500 and make no task, as a
    // gateway does whose service never saw the request.
    std::atomic<int> refuse_creates{0};
    // When set, the tasks created from then on hand back clips in the forms
    // services and model changes do, in turn: the sample's; 25 fps at
    // 144x256 with 44.1 kHz mono sound; landscape 228x128 without sound;
    // H.265 at 24 fps with Opus sound, stored turned with a rotation tag.
    std::atomic<bool> mixed_forms{false};

private:
    std::string video_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> created_;
    std::map<std::string, double> seconds_;
    std::map<std::string, int> forms_;  // tasks made while mixed_forms was set
};

// A short real H.264/AAC clip made once per process and length by ffmpeg
// (128x228, 15 frames per second).
const std::string& sample_clip_bytes(double seconds = 1);
// A clip in one of the forms of FakeSeedance::mixed_forms (0 to 3; 0 is the
// sample's), made once per process, form and length.
const std::string& formed_clip_bytes(int form, double seconds);

}  // namespace test_support
