#pragma once
// A database file as another program sees it: statements run on a connection of their
// own, so fixtures are written and results read without the code under test.
#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::test {

// Runs one or more statements; a failure fails the calling test and returns false.
bool exec_sql(const std::filesystem::path& file, const std::string& sql);

// Every row of a query, its columns joined by "|" (NULL as "NULL").
std::vector<std::string> sql_rows(const std::filesystem::path& file, const std::string& sql);

// Every table's rows and the whole schema, as text: equal dumps mean equal contents.
std::string dump_database(const std::filesystem::path& file);

// The file's bytes, for checks that nothing was written.
std::string file_bytes(const std::filesystem::path& file);

}  // namespace quarvel::test
