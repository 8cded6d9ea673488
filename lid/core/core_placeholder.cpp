// The core library's sources are added beside this file.
