// The device daemon.
int main() { return 0; }
