// The endpoint evaluation of the JSON API login (action 1012): the host is checked against the
// appliance's profiles and the result is posted; the appliance's reply carries its verdict.
#include "service/app/auth/context.h"
#include "service/app/epc/epc.h"
#include "service/app/request/request.h"
#include "service/pkg/logger/logger.h"

namespace auth {
namespace {

constexpr std::string_view kEpcError = "authEpcError";
constexpr std::string_view kEpcResultError = "authEpcResultError";

void handleEpcEvaluate(Context& ctx) {
    // The evaluation's own requests carry the logon id in their paths: without one nothing is sent.
    if (!requireLogonId(ctx)) return;
    logger::Infof("Need do EPC check.\n");
    if (!ctx.evaluator) {
        logger::Errorf("EPC evaluate error: no endpoint check is set up\n");
        return ctx.Fail(InternalError, kEpcError);
    }
    epc::Evaluator& evaluator = *ctx.evaluator;
    auto [result, err] = evaluator.Evaluate(*ctx.client, ctx.certificates, ctx.logonId);
    if (err) {
        logger::Errorf("EPC evaluate error: {}\n", err->message);
        return ctx.Fail(InternalError, kEpcError);
    }
    auto resp = evaluator.EpcResultSubmit(*ctx.client, ctx.logonId, result);
    if (!resp) {
        logger::Errorf("Send http request error when submitting epc result: {}.\n", resp.error().message);
        return ctx.Fail(SendHttpRequestError, kEpcResultError);
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled http response code: {}\n", resp->StatusCode());
        return ctx.Fail(InternalError, kEpcResultError);
    }
    auto [data, parseErr] = parseHttpRespBody(resp->Body());
    if (parseErr) {
        logger::Errorf("Parse epc result failed: {}\n", parseErr->message);
        return ctx.Fail(InternalError, kEpcResultError);
    }
    ctx.result.data = std::move(data);
}

}  // namespace

void addEpcHandlers(HandlerTable& table) { table[ActionEpcEvaluate] = handleEpcEvaluate; }

}  // namespace auth
