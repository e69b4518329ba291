// Inside the smtp module: one mail transaction as a session receives it, and the bytes it holds
// against what all sessions of the server may hold together.
#pragma once

#include "smtp/server.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::smtp::detail {

// The bytes one transaction holds, counted against what all sessions of the server may hold
// together, and given back when the transaction ends however it ends.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(SessionRegistry* registry, std::size_t limit) : registry_(registry), limit_(limit) {}
    HeldBytes(HeldBytes&& other) noexcept
        : registry_(other.registry_), limit_(other.limit_), held_(std::exchange(other.held_, 0)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            reset();
            registry_ = other.registry_;
            limit_ = other.limit_;
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }
    ~HeldBytes() { reset(); }

    // False, holding nothing more, when the sessions together would go past the limit.
    bool add(std::size_t bytes) {
        if (registry_ == nullptr)
            return true;
        const std::size_t before = registry_->held_bytes.fetch_add(bytes);
        if (before + bytes > limit_) {
            registry_->held_bytes.fetch_sub(bytes);
            return false;
        }
        held_ += bytes;
        return true;
    }
    void give_back(std::size_t bytes) {
        bytes = std::min(bytes, held_);
        held_ -= bytes;
        if (registry_ != nullptr)
            registry_->held_bytes.fetch_sub(bytes);
    }
    void reset() { give_back(held_); }

private:
    SessionRegistry* registry_ = nullptr;
    std::size_t limit_ = 0;
    std::size_t held_ = 0;
};

struct Transaction {
    std::string from;
    std::vector<std::string> to;
    std::string data;
    HeldBytes held;
    // The part of `held` that is the data buffer's.
    std::size_t data_held = 0;
    // The envelope's addresses, in bytes.
    std::size_t envelope_bytes = 0;
    // BDAT chunks: whether the data so far holds the empty line that ends the header section.
    bool header_ended = false;
    // Set when the data went past a limit and is no longer kept: the reply to its final ".".
    std::string_view refusal;
};

} // namespace quillmere::smtp::detail
