#include "memory/repository/repository.hpp"

namespace kvl::repository {

void bind_outputs(nb::module_ &m, RepoClass &cls) {}

}  // namespace kvl::repository
