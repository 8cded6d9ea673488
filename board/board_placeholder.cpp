// The board library's sources are added beside this file.
