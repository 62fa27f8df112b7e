#pragma once
// The main database's schema steps, in a library of their own so that the build's tool
// (tools/make_schema_image) runs the very steps db_open runs and the file it makes is embedded in
// the program: a first start writes those bytes instead of running the steps.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <SQLiteCpp/Database.h>

namespace mv::app::schema {

// The name of the main database in the data folder.
inline constexpr const char* kFileName = "morrowvane.sqlite";

// How many steps this build knows: a current file records versions 1 to this.
std::int64_t step_count();

// Told before each step an older file takes: the step's number and the last step's.
using StepNote = void (*)(void* context, std::int64_t step, std::int64_t last);

// Brings the file's schema to the current version: a file with no step takes every step in one
// transaction, an older file each missing step in a transaction of its own (`note`, when given,
// hears of each first). Throws SQLite::Exception; a failing or interrupted step leaves the file
// at the step before it, and the next open goes on from there.
void migrate(SQLite::Database& db, StepNote note = nullptr, void* context = nullptr);

// Why this build must not open the file (it records a step this build does not know), or empty.
// Reads only, so a refused file is left exactly as it was.
std::string refusal(SQLite::Database& db, const std::filesystem::path& file);

// Makes a new file of the current schema at `path`, which must not exist, in WAL mode with the
// log moved into the file on close (nothing is synced). Throws SQLite::Exception.
void build(const std::filesystem::path& path);

// The bytes of the file build() makes, as this build made them (defined in the generated
// source); a first start writes them in place of running the steps.
std::span<const unsigned char> image();

}  // namespace mv::app::schema
