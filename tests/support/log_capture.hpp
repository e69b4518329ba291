// Captures what one of the program's loggers writes while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// Collects the records of one logger while the test runs.
class LogCapture {
public:
    // Saves the logger's level so the destructor can restore it; the shared sink joins the
    // logger's own sink list, so every record the logger passes on also reaches it.
    explicit LogCapture(spdlog::logger& logger) : logger_(logger), level_(logger.level()) {
        logger_.sinks().push_back(sink_);
        // Info sets the threshold so info, warning, error and critical records are captured
        // whatever level the test started with; debug and trace records are dropped.
        logger_.set_level(spdlog::level::info);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        // Removal is by pointer equality, so only this capture's sink goes and the other sinks
        // keep their order.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(level_);
    }
    // "level text" per record.
    std::vector<std::string> lines() const { return sink_->lines(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        // base_sink calls this with mutex_ held, the same mutex lines() takes; a warn record "disk
        // full" is stored as "warning disk full".
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            lines_.push_back(std::string(level.begin(), level.end()) + " " +
                             std::string(msg.payload.begin(), msg.payload.end()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    spdlog::logger& logger_;
    spdlog::level::level_enum level_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

} // namespace quillmere::testing
