#pragma once
// Workflow fixtures and loopback fakes of a ComfyUI instance and the Zealman
// panel, shared by the workflow client tests and their benchmark. Each fake
// holds one task that stays pending for `pending` status reads and counts
// the paid submissions and status reads it answers.
#include <atomic>
#include <mutex>
#include <string>

#include "app/base/json.h"
#include "tests/support/fake_server.h"

namespace test_support {

// One API-form node: class, inputs and an optional title.
app::Json workflow_node(const std::string& cls, app::Json inputs, const std::string& title = "");

// A small image-to-video API export: prompt, negative prompt, seconds, a
// preset size node, a first frame, two reference loaders and a video output.
// `filler_nodes` adds sampler and loader nodes none of the bindings read, as
// a real export carries them.
app::Json i2v_workflow(int filler_nodes = 0);

// Saved panel workflows as the panel's configuration read answers them:
// U08 has the duration on a "value" float and two reference slots named in
// its api names; U30 has "seconds", two aspect inputs and four slots.
app::Json panel_u08_config();
app::Json panel_u30_config();

// Slow answers of a fake: the upload, status read or video download with
// the given number (1 for the first; 0 holds none) is held until `release`
// is set or 10 s have passed, as a slow link would hold it.
struct SlowAnswers {
    std::atomic<int> upload{0}, poll{0}, download{0};
    std::atomic<int> held{0};  // answers that began to be held
    std::atomic<bool> release{false};
    void hold_if(const std::atomic<int>& which, int number);
};

// ComfyUI: upload, prompt (task "p-1"), history and view.
struct FakeComfy {
    FakeServer server;
    std::atomic<int> submits{0}, polls{0}, pending{1}, uploads{0}, downloads{0};
    std::string video = std::string(2048, 'v');
    SlowAnswers slow;
    FakeComfy();
    // The server's handlers use the members below it, which go first: stop
    // the server (joining its handler threads) before they do.
    ~FakeComfy() {
        slow.release = true;
        server.stop();
    }
};

// The panel: configuration of "API-U08", memory clear (failing, as on older
// panels), upload, generate (task "z-9"), result and the result file.
struct FakePanel {
    FakeServer server;
    std::atomic<int> submits{0}, polls{0}, pending{1}, uploads{0}, downloads{0};
    std::atomic<bool> config_fails{false};
    std::string video = std::string(4096, 'z');
    SlowAnswers slow;
    FakePanel();
    // The server's handlers use the members below it, which go first: stop
    // the server (joining its handler threads) before they do.
    ~FakePanel() {
        slow.release = true;
        server.stop();
    }
    app::Json last_submit() const;

private:
    mutable std::mutex mutex_;
    app::Json last_submit_;
};

}  // namespace test_support

namespace test_support {

// The AutoDL hosted workflow API: task status reads answer `status` (with a
// result link to `video` served here), submissions are counted and refused.
// `redirect_to`, when set, answers every status read with a 302 to that root.
struct FakeHostedApi {
    FakeServer server;
    std::atomic<int> submits{0}, reads{0};
    std::string video = std::string(4096, 'v');
    FakeHostedApi();
    // The server's handlers use the members below it, which go first: stop
    // the server (joining its handler threads) before they do.
    ~FakeHostedApi() { server.stop(); }
    void set_status(const app::Json& answer);
    void redirect_status_to(const std::string& root);

private:
    std::mutex mutex_;
    app::Json status_;
    std::string redirect_;
};

}  // namespace test_support
