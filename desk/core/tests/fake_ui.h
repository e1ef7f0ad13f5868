#pragma once
// A DeskUi for tests: records what the core shows, and runs posted work on
// the test's thread (the test's "UI thread") when the test pumps it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/core/desk_ui.h"
#include "protocol/user_list.h"
#include "lan.h"

struct FakeUi : desk::DeskUi {
    using Clock = std::chrono::steady_clock;

    explicit FakeUi(int host = 0) : host(host) {}

    int host;  // > 0: posted work runs inside that host of the test LAN

    std::mutex m;
    std::vector<desk::ChatLine> lines;
    std::vector<std::string> notes;  // "title|message", and "|reply_to" when there is one
    std::vector<std::string> rows;  // as the window shows them
    std::vector<desk::Link> links;  // every value the window was told

    void log(desk::ChatLine line) override { std::lock_guard g(m); lines.push_back(std::move(line)); }
    void focus_input() override {}
    void notify(const std::string& title, const std::string& message, const std::string& reply_to) override {
        std::lock_guard g(m);
        notes.push_back(title + "|" + message + (reply_to.empty() ? "" : "|" + reply_to));
    }
    void show_users(std::vector<proto::UserEntry> users) override {
        std::lock_guard g(m);
        rows.clear();
        for (const auto& u : users) rows.push_back(proto::user_row(u));
    }
    void connection_changed(desk::Link link) override { std::lock_guard g(m); links.push_back(link); }
    void post(std::function<void()> work, int delay_ms) override {
        std::lock_guard g(m);
        tasks.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), next_seq++, std::move(work)});
    }

    // Runs the work that is due, in order, for `ms` milliseconds.
    void pump(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            while (auto task = take_due()) run(*task);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < until);
    }

    // Pumps until `want` has shown `times` times (time stamps left out).
    bool wait_line(const std::string& want, int ms = 3000, long times = 1) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            pump(10);
            if (std::ranges::count(bare_lines(), want) >= times) return true;
        }
        return false;
    }

    // Lines as the chat view shows them, without their times.
    std::vector<std::string> bare_lines() {
        std::lock_guard g(m);
        std::vector<std::string> out;
        for (auto l : lines) {
            l.time.clear();
            out.push_back(desk::line_text(l));
        }
        return out;
    }

private:
    struct Task {
        Clock::time_point due;
        unsigned long seq;
        std::function<void()> work;
    };
    std::optional<Task> take_due() {
        std::lock_guard g(m);
        auto due = std::min_element(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (due == tasks.end() || due->due > Clock::now()) return std::nullopt;
        Task t = std::move(*due);
        tasks.erase(due);
        return t;
    }
    void run(Task& t) {
        if (host > 0) {
            lan::InHost in(host);
            t.work();
        } else {
            t.work();
        }
    }
    std::vector<Task> tasks;
    unsigned long next_seq = 0;
};
