#include "update/redirect_target.h"

#include <boost/url/pct_string_view.hpp>

#include "core/duration.h"

namespace zentiq {

Result<std::string> DecodedRedirectTarget(std::string_view url) {
  // The URL comes from libcurl, which made it absolute. The split is done
  // here rather than by a strict URL parser, which would refuse characters
  // that a server may well send unescaped ('|', '{'...).
  std::string_view rest = url.substr(0, url.find('#'));
  const size_t authority = rest.find("://");
  rest.remove_prefix(authority == std::string_view::npos ? 0 : authority + 3);
  const size_t path_start = rest.find_first_of("/?");
  rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  const size_t query_start = rest.find('?');
  const std::string_view path = rest.substr(0, query_start);

  auto escaped = boost::urls::make_pct_string_view(path);
  if (!escaped) return Failf("redirect to {} refused: invalid escape in its path", QuoteText(url));
  std::string target = path.empty() ? std::string("/") : escaped->decode();
  if (query_start != std::string_view::npos) target.append(rest.substr(query_start));

  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) {
      return Failf("redirect to {} refused: its decoded target holds a control character or a blank", QuoteText(url));
    }
  }
  return target;
}

}  // namespace zentiq
