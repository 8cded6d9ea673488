// The web server's speed inside the application.
//
// "template": pages per second of template expansion for a status-like page
// of 40 language tags, 20 command tags and 8 kB of markup.
// "request": GET requests per second through a phone's LPCP reader: a
// TUNNEL TCP PDU with the request goes in, the page leaves as TUNNEL TCP PDU
// pieces and the connection's CLOSE, all read back from the daemon's socket.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/phone.h"
#include "bench_phone.h"
#include "web/page_template.h"

namespace {

std::string status_like_page() {
    std::string page = "<html><head><title><?lng web_language_name ?></title></head><body><table>\n";
    for (int i = 0; i < 20; i++) {
        page += "<tr><td class=\"form\"><?lng index_dialnumber ?></td><td class=\"form\">";
        page += "<?ssi variable http_port ?></td></tr>\n<tr><td><?lng index_dialnumberbutton ?></td>";
        page += "<td>" + std::string(300, 'x') + "</td></tr>\n";
    }
    return page + "</table></body></html>\n";
}

void template_pages(benchmark::State& state) {
    bench_phone p;
    current_phone = phones.begin();
    const std::string page = status_like_page();
    const str text(page.data(), static_cast<int>(page.size()));
    for (auto _ : state) {
        int skip = 0;
        benchmark::DoNotOptimize(expand_template(p.the_phone().web, text, skip));
    }
    current_phone = list_phonep::iterator();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("pages");
}
BENCHMARK(template_pages)->Name("template");

void get_requests(benchmark::State& state) {
    char pattern[] = "/tmp/bench_web.XXXXXX";
    if (!mkdtemp(pattern)) std::exit(1);
    const std::string directory = pattern;
    std::ofstream(directory + "/index.htm") << status_like_page();
    const str saved = html_root;
    html_root = str((directory + "/").c_str());
    bench_phone p;
    char buffer[65536];
    int tunnel = 1;
    for (auto _ : state) {
        const std::string request = "GET /index.htm HTTP/1.1\r\nHost: phone\r\n\r\n";
        const std::string pdu = "TUNNEL TCP PDU LPCP/1.1\r\nName: HTTP " + std::to_string(tunnel++) +
                                "\r\nContent-Length: " + std::to_string(request.size()) + "\r\nCSeq: 5\r\n\r\n" + request;
        current_phone = phones.begin();
        p.the_phone().receive_lpcp(str(pdu.data(), static_cast<int>(pdu.size())));
        current_phone = list_phonep::iterator();
        while (recv(p.daemon(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    html_root = saved;
    unlink((directory + "/index.htm").c_str());
    rmdir(directory.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("requests");
}
BENCHMARK(get_requests)->Name("request");

}  // namespace

BENCHMARK_MAIN();
