#include "store/markdown_mirror.hpp"

namespace quarvel {

void start_markdown_mirror(std::filesystem::path, std::string, std::shared_ptr<AccountConnection>) {}

}  // namespace quarvel
