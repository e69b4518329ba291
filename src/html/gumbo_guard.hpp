// Inside the html module: gumbo kept from ending or exhausting the program, its memory freed in
// a loop and its failed assertions turned into an absent result.
#pragma once

#include <gumbo.h>

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quillmere::html::gumbo {

// Gumbo frees its tree by recursion, one stack frame per level of nesting, so a message of a few
// hundred thousand nested tags would overflow the stack. Every block of one parse is linked into a
// list instead, and the list is released in one loop.
class ParseMemory {
public:
    ParseMemory() { head_.prev = head_.next = &head_; }
    ~ParseMemory() {
        Header* block = head_.next;
        while (block != &head_) {
            Header* next = block->next;
            std::free(block);
            block = next;
        }
    }
    ParseMemory(const ParseMemory&) = delete;
    ParseMemory& operator=(const ParseMemory&) = delete;

    GumboOptions options() {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &allocate;
        options.deallocator = &deallocate;
        options.userdata = this;
        options.max_errors = 0; // nobody reads them
        return options;
    }

private:
    struct alignas(std::max_align_t) Header {
        Header* prev;
        Header* next;
    };

    static void* allocate(void* self, std::size_t size) {
        auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        // The C parser cannot unwind and does not check for null; stop as operator new would.
        if (block == nullptr)
            std::abort();
        Header& head = static_cast<ParseMemory*>(self)->head_;
        block->prev = &head;
        block->next = head.next;
        head.next->prev = block;
        head.next = block;
        return block + 1;
    }

    static void deallocate(void*, void* pointer) {
        if (pointer == nullptr)
            return;
        Header* block = static_cast<Header*>(pointer) - 1;
        block->prev->next = block->next;
        block->next->prev = block->prev;
        std::free(block);
    }

    Header head_;
};

// Debian builds gumbo 0.10.1 with its assertions on, and some of them fail on crafted markup: in
// "<table><math><td><mi><select></table>" a MathML td passes for an HTML cell. The library then
// calls abort(), which would end the whole program. While gumbo parses, a SIGABRT raised on the
// parsing thread jumps back to the parse's caller instead; the parse's memory is all in its
// ParseMemory and is released as usual. abort() anywhere else still ends the process: the handler
// returns, and abort() then restores the default action and raises again.
inline thread_local sigjmp_buf* abort_escape = nullptr;

extern "C" inline void escape_from_abort(int) {
    if (abort_escape != nullptr)
        siglongjmp(*abort_escape, 1);
}

// The handler is in place while at least one parse runs, on whichever thread.
class AbortHandler {
public:
    AbortHandler() {
        std::lock_guard lock(mutex_);
        if (users_++ > 0)
            return;
        struct sigaction escape = {};
        escape.sa_handler = &escape_from_abort;
        sigemptyset(&escape.sa_mask);
        sigaction(SIGABRT, &escape, &previous_);
    }
    ~AbortHandler() {
        std::lock_guard lock(mutex_);
        if (--users_ == 0)
            sigaction(SIGABRT, &previous_, nullptr);
    }
    AbortHandler(const AbortHandler&) = delete;
    AbortHandler& operator=(const AbortHandler&) = delete;

private:
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline struct sigaction previous_ = {};
};

// Null when gumbo gave up. Nothing here may need destroying: a jump back skips this frame's end.
inline GumboOutput* parse_guarded(const GumboOptions& options, std::string_view document) {
    sigjmp_buf escape;
    if (sigsetjmp(escape, 1) != 0) {
        abort_escape = nullptr;
        return nullptr;
    }
    abort_escape = &escape;
    GumboOutput* output = gumbo_parse_with_options(&options, document.data(), document.size());
    abort_escape = nullptr;
    return output;
}

} // namespace quillmere::html::gumbo
