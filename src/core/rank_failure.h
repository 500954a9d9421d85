// A failure of this rank inside native code during a distributed solve (an
// MPI error in a halo exchange), kept until every rank can hear of it: the
// code that failed records it and goes on, and the solve's next collective
// carries it to every rank, as a failing Python callable's error is carried.
// Recorded without the interpreter lock; taken by the package with it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kelvarin::core {

class RankFailure {
public:
    // the first failure is kept; later ones are its consequences
    void record(const std::string& message) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failed_.load()) return;
        message_ = message;
        failed_.store(true);
    }
    bool failed() const { return failed_.load(); }
    // the recorded failure, cleared
    std::optional<std::string> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_.load()) return std::nullopt;
        failed_.store(false);
        return std::move(message_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::string message_;
};

}  // namespace kelvarin::core
