// The mapped-file table's settings: [Zorva_filemap] of set.ini, filled by
// the configuration loader.
#ifndef ZORVA_HTTP_FILE_MAP_SETTINGS_H
#define ZORVA_HTTP_FILE_MAP_SETTINGS_H

#include <stdint.h>

// [Zorva_filemap] plus the mime-type mode, for the mapped-file table.
struct KZ_FileMapSettings {
  uint16_t max_items = 280;
  int64_t timeout_longmap = 129600;
  int64_t timeout_media = 480;
  int64_t timeout_normal = 300;
  int32_t http_mimetype = 10;
};

#endif
