// The media library's sources are added beside this file.
