#pragma once
// Errors of the database layer: one value type carried through every result.
#include <expected>
#include <string>

#include <fmt/format.h>

namespace pelorin::db {

struct DbError {
    enum class Kind {
        sqlite,        // reported by the engine itself; `message` is its own text
        io,            // file work, or a record that could not be queued
        pool_timeout,  // no pooled connection became free in time
        pool_closed,   // the pool has been closed
        decode,        // a column could not be read as the wanted type
        encode,        // a value could not be written (JSON encoding)
        file_replaced, // the path no longer names the file the pool opened: nothing is written
    };
    Kind kind = Kind::sqlite;
    int code = 0;  // engine result code, or errno for io
    std::string message;

    // Display text as callers put it into log lines and replies.
    std::string text() const;

    static DbError sqlite(int code, std::string message) { return {Kind::sqlite, code, std::move(message)}; }
    static DbError io(std::string message, int err = 0) { return {Kind::io, err, std::move(message)}; }
    static DbError decode(std::string message) { return {Kind::decode, 0, std::move(message)}; }
    static DbError encode(std::string message) { return {Kind::encode, 0, std::move(message)}; }
    static DbError pool_timeout();
    static DbError pool_closed();
    static DbError file_replaced(const std::string& path);
};

template <class T = void>
using DbResult = std::expected<T, DbError>;

}  // namespace pelorin::db

template <>
struct fmt::formatter<pelorin::db::DbError> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(const pelorin::db::DbError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.text(), ctx);
    }
};
